#include "platform/processors.h"

#include <unistd.h>

#include <atomic>

namespace qm {

namespace {
constexpr long kNoOverride = -1;
std::atomic<long> g_override{kNoOverride};
}  // namespace

long online_processors() {
  const long forced = g_override.load(std::memory_order_relaxed);
  if (forced != kNoOverride) return forced;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 0;
}

ScopedProcessorCount::ScopedProcessorCount(long count)
    : previous_(g_override.exchange(count < 0 ? 0 : count)) {}

ScopedProcessorCount::~ScopedProcessorCount() { g_override.store(previous_); }

}  // namespace qm
