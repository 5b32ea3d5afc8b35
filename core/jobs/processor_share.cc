#include "jobs/processor_share.h"

#include <algorithm>

#include "jobs/spare_lanes.h"
#include "platform/background_priority.h"
#include "platform/processors.h"

namespace qm {

namespace {

// The lanes a thread borrowed for its share; given back when it ends.
struct Held {
  unsigned lanes = 0;
  ~Held() { return_lanes(lanes); }
};

thread_local Held held;

}  // namespace

unsigned processor_share(unsigned most) {
  const long usable = std::max(1L, usable_processors());
  const unsigned cap = unsigned(std::clamp<long>(std::min(most, kLargestShare), 1, usable));
  if (!in_background()) return cap;
  give_back_share();
  held.lanes = borrow_lanes(cap - 1);
  return 1 + held.lanes;
}

void give_back_share() {
  return_lanes(held.lanes);
  held.lanes = 0;
}

}  // namespace qm
