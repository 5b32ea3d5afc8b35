/*
 * Supplies the byte sources qpdf reads from and the fuse that can stop them. The file source
 * answers reads from one buffer, refilled with pread at absolute offsets, so the descriptor's own
 * position plays no part. The fused source wraps another source and charges the fuse around its
 * calls, and the fuse throws through qpdf's frames once it has stopped. Both sources must keep
 * last_offset right, since qpdf reads it from the object it holds.
 */
#include "probe/pdf_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace qm {

namespace {

class FusedInput : public InputSource {
 public:
  FusedInput(std::shared_ptr<InputSource> inner, PdfWorkFuse& fuse)
      : inner_(std::move(inner)), fuse_(fuse) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    // A charge of zero asks for a stop before the scan. The bytes are charged afterwards, since
    // the line's length is known only then: from 100 to a line end at 500 costs 400.
    fuse_.charge(0);
    const qpdf_offset_t from = inner_->tell();
    const qpdf_offset_t to = inner_->findAndSkipNextEOL();
    last_offset = inner_->getLastOffset();
    fuse_.charge(to > from ? static_cast<uint64_t>(to - from) : 0);
    return to;
  }
  std::string const& getName() const override { return inner_->getName(); }
  qpdf_offset_t tell() override { return inner_->tell(); }
  void seek(qpdf_offset_t offset, int whence) override {
    fuse_.charge(0);
    inner_->seek(offset, whence);
  }
  void rewind() override { inner_->rewind(); }
  size_t read(char* buffer, size_t length) override {
    // Charges the length asked for, not the length read, so the budget is settled before any work.
    // A short read at the end of the file still costs its full request.
    fuse_.charge(length);
    const size_t n = inner_->read(buffer, length);
    // qpdf's fast reads take the start of what was read from here.
    last_offset = inner_->getLastOffset();
    return n;
  }
  void unreadCh(char ch) override { inner_->unreadCh(ch); }

 private:
  std::shared_ptr<InputSource> inner_;
  PdfWorkFuse& fuse_;
};

}  // namespace

namespace {

// Adds `n` to `spent` unless that passes `budget`; false then.
bool spend(uint64_t& spent, uint64_t budget, uint64_t n) {
  // Compares with what is left rather than with a sum, which could overflow. With a budget of 100
  // and 90 spent, 10 passes, while 11 fails and leaves 90.
  if (n > budget - spent) return false;
  spent += n;
  return true;
}

}  // namespace

// The token is asked before the budget, so a cancel wins when both apply. The state is stored
// before the throw and never returns to running, so if qpdf swallows the exception, the next
// charge throws again.
void PdfWorkFuse::charge(uint64_t bytes) {
  if (state_ == State::running) {
    if (cancel_ && cancel_->is_cancelled()) {
      state_ = State::cancelled;
    } else if (!spend(spent_, budget_, bytes)) {
      state_ = State::over_budget;
    }
  }
  if (state_ == State::cancelled) throw PdfWorkStopped("cancelled");
  if (state_ == State::over_budget) throw PdfWorkStopped("this PDF takes too much work to read");
}

void PdfWorkFuse::step(uint64_t steps) {
  if (state_ == State::running && !spend(steps_, step_budget_, steps))
    state_ = State::over_budget;
  // Asks the token too, and throws for a state set just above, so both budgets stop in one place.
  charge(0);
}

namespace {

class FileWindowInput : public InputSource {
 public:
  FileWindowInput(int fd, uint64_t size, std::string name)
      : fd_(fd), size_(static_cast<qpdf_offset_t>(std::min<uint64_t>(size, INT64_MAX))),
        name_(std::move(name)), window_(kPdfFileWindow) {}

  // Returns the offset of the first line end and leaves the position after the whole run of CR and
  // LF. For "ab\r\n\ncd" read from 0 it returns 2 and stops at 5.
  qpdf_offset_t findAndSkipNextEOL() override {
    for (;;) {
      if (!load(pos_)) {
        last_offset = pos_;
        return pos_;
      }
      const char* from = window_.data() + (pos_ - start_);
      const char* end = window_.data() + length_;
      const char* eol = std::find_if(from, end, [](char c) { return c == '\r' || c == '\n'; });
      if (eol == end) {
        // No line end in this window: go on from its end, which makes the next load fetch new
        // bytes.
        pos_ = start_ + static_cast<qpdf_offset_t>(length_);
        continue;
      }
      const qpdf_offset_t found = start_ + (eol - window_.data());
      pos_ = found + 1;
      // The run may cross the window's edge, and load may then move start_, so the index is worked
      // out anew for each byte.
      while (load(pos_)) {
        const char c = window_[static_cast<size_t>(pos_ - start_)];
        if (c != '\r' && c != '\n') break;
        ++pos_;
      }
      last_offset = pos_;
      return found;
    }
  }
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return pos_; }
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t base = 0;
    if (whence == SEEK_CUR) base = pos_;
    if (whence == SEEK_END) base = size_;
    if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset))
      throw std::runtime_error(name_ + ": seek out of range");
    // A position past the end is accepted; reads there return 0.
    pos_ = base + offset;
  }
  void rewind() override { pos_ = 0; }
  size_t read(char* buffer, size_t length) override {
    last_offset = pos_;
    size_t done = 0;
    while (done < length && load(pos_)) {
      const size_t at = static_cast<size_t>(pos_ - start_);
      // Takes what the window still holds: 100000 bytes from a fresh window at 0 come as 65536 and
      // then 34464.
      const size_t n = std::min(length - done, length_ - at);
      std::memcpy(buffer + done, window_.data() + at, n);
      done += n;
      pos_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
  }
  void unreadCh(char) override {
    // Stepping back is enough, as the byte is still in the file; the character passed in is
    // ignored.
    if (pos_ > 0) --pos_;
  }

 private:
  // Makes the window hold the byte at `at`; false past the end.
  bool load(qpdf_offset_t at) {
    if (at >= size_) return false;
    if (at >= start_ && at < start_ + static_cast<qpdf_offset_t>(length_)) return true;
    const size_t want = static_cast<size_t>(std::min<qpdf_offset_t>(
        static_cast<qpdf_offset_t>(window_.size()), size_ - at));
    size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd_, window_.data() + got, want - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(name_ + ": " + std::strerror(errno));
      // The file may be shorter than the stated size; the window then keeps what was read.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    start_ = at;
    length_ = got;
    return got > 0;
  }

  int fd_;
  qpdf_offset_t size_;
  std::string name_;
  std::vector<char> window_;
  qpdf_offset_t start_ = 0;
  size_t length_ = 0;
  qpdf_offset_t pos_ = 0;
};

}  // namespace

std::shared_ptr<InputSource> file_window_input(int fd, uint64_t size, std::string name) {
  return std::make_shared<FileWindowInput>(fd, size, std::move(name));
}

std::shared_ptr<InputSource> fused_input(std::shared_ptr<InputSource> inner, PdfWorkFuse& fuse) {
  return std::make_shared<FusedInput>(std::move(inner), fuse);
}

}  // namespace qm
