// qpdf's reads with a stop in them: an input source that asks the job's cancel token and charges
// a read budget before every read, so that any long qpdf work (a full parse, the recovery scan of
// a damaged file, resolving every object, writing) ends within a read of a stop. qpdf turns some
// read failures into warnings and null objects, so once stopped a document must not be written
// or trusted: its owner asks the fuse after the work.
#pragma once

#include <cstdint>
#include <memory>
#include <qpdf/InputSource.hh>
#include <stdexcept>
#include <string>

#include "base/cancel_token.h"
#include "base/size_caps.h"

namespace qm {

// What ends a reader's work; thrown from inside qpdf's reads.
struct PdfWorkStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The stop shared by the input sources of one piece of work. Not thread-safe: one document's
// reads happen on one thread. Sticky: once stopped, every later charge throws again.
class PdfWorkFuse {
 public:
  enum class State : uint8_t { running, cancelled, over_budget };

  // `cancel` may be null; `read_budget` is in bytes, `step_budget` in steps of work.
  PdfWorkFuse(const CancelToken* cancel, uint64_t read_budget,
              uint64_t step_budget = kPdfWorkSteps)
      : cancel_(cancel), budget_(read_budget), step_budget_(step_budget) {}

  // Counts `bytes`; throws PdfWorkStopped when the token is set or the budget is spent.
  void charge(uint64_t bytes);
  // The same for work on objects already read, which no read would stop: counts `steps`
  // against the step budget.
  void step(uint64_t steps = 1);
  State state() const { return state_; }
  bool stopped() const { return state_ != State::running; }

 private:
  const CancelToken* cancel_;
  uint64_t budget_;
  uint64_t spent_ = 0;
  uint64_t step_budget_;
  uint64_t steps_ = 0;
  State state_ = State::running;
};

// `inner`'s bytes read through `fuse`, which must outlive this source and the QPDF reading it.
std::shared_ptr<InputSource> fused_input(std::shared_ptr<InputSource> inner, PdfWorkFuse& fuse);

// The first `size` bytes of the open file `fd` (which must outlive the source), read with pread
// through a window of kPdfFileWindow bytes: qpdf's seeks and line searches inside the window
// cost no system call. A failed read throws std::runtime_error.
inline constexpr size_t kPdfFileWindow = size_t{64} << 10;
std::shared_ptr<InputSource> file_window_input(int fd, uint64_t size, std::string name);

}  // namespace qm
