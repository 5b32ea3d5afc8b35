// How many processors the machine has online.
#pragma once

namespace qm {

// sysconf(_SC_NPROCESSORS_ONLN); 0 when the system cannot tell.
long online_processors();

// Makes online_processors answer `count` (0: unknown) until the object is destroyed. For tests;
// not meant to be nested across threads.
class ScopedProcessorCount {
 public:
  explicit ScopedProcessorCount(long count);
  ~ScopedProcessorCount();
  ScopedProcessorCount(const ScopedProcessorCount&) = delete;
  ScopedProcessorCount& operator=(const ScopedProcessorCount&) = delete;

 private:
  long previous_;
};

}  // namespace qm
