// Lanes the job queue leaves idle lent to the running jobs. Once no job waits to start, the light
// lanes the queue may still fill (at most the processors the process may use) are idle; a running
// job's parts that may go side by side (a whole-picture verdict's rows and channels, a search's
// tiles) then run on them too. While jobs wait, nothing is lent, so lanes are never oversubscribed
// by more than the parts already under way.
#pragma once

#include <cstddef>
#include <functional>

namespace qm {

// How many lanes may be lent now (the queue sets it whenever it starts jobs or one ends).
void set_spare_lanes(unsigned count);
// Lanes lendable now and not lent.
unsigned spare_lanes();

// Up to `want` of the spare lanes taken (none when none is spare), until return_lanes.
unsigned borrow_lanes(unsigned want);
void return_lanes(unsigned count);

// Runs body(index, slot) for index 0 .. count − 1, each once, on the calling thread (slot 0) and on
// up to count − 1 lanes lent for the call (slots 1 .. slots() − 1; none when none is spare: then
// in order on the calling thread). The lent lanes' threads run at the caller's priority:
// background work's (platform/background_priority.h) for a job, the normal one for the page's
// answers. One thread runs a slot's bodies, one after another, so each
// slot may have scratch of its own. The lanes are borrowed when it is made and given back when
// it ends; run() returns once every body has run, and rethrows the first exception one threw
// (after the others end). Bodies may borrow again (a nested call gets what is left).
class SideBySide {
 public:
  // `lend` false: no lanes, the bodies in order on the calling thread.
  explicit SideBySide(size_t count, bool lend = true);
  ~SideBySide();
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  unsigned slots() const { return 1 + lent_; }
  void run(const std::function<void(size_t index, unsigned slot)>& body);

 private:
  size_t count_;
  unsigned lent_;
};

// The same in one call, for bodies that need no scratch of their own.
void run_side_by_side(size_t count, const std::function<void(size_t)>& body);

// Tests only: lent lanes' threads started so far.
size_t side_threads_started();

}  // namespace qm
