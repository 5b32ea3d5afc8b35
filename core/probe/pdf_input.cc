#include "probe/pdf_input.h"

#include <utility>

namespace qm {

namespace {

class FusedInput : public InputSource {
 public:
  FusedInput(std::shared_ptr<InputSource> inner, PdfWorkFuse& fuse)
      : inner_(std::move(inner)), fuse_(fuse) {}

  qpdf_offset_t findAndSkipNextEOL() override {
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
  if (n > budget - spent) return false;
  spent += n;
  return true;
}

}  // namespace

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
  charge(0);
}

std::shared_ptr<InputSource> fused_input(std::shared_ptr<InputSource> inner, PdfWorkFuse& fuse) {
  return std::make_shared<FusedInput>(std::move(inner), fuse);
}

}  // namespace qm
