// The running external programs, so that the application can kill them all when it quits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {

// One running tool. Shared by the runner, its watchdog and the registry; every field is read
// and written under `mu`. Once `reaped`, `wait_status` holds the waitpid status and `pid` may
// belong to another process, so nothing is sent to it any more.
struct ChildEntry {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  int wait_status = 0;
};

using SharedChild = std::shared_ptr<ChildEntry>;

// Child number -> entry. The mutex is held only for an insertion, a removal or a snapshot.
class ChildRegistry {
 public:
  void insert(std::uint64_t number, SharedChild child);
  void remove(std::uint64_t number);
  // New shared handles on every registered entry, in number order.
  std::vector<SharedChild> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, SharedChild> children_;
};

using SharedChildRegistry = std::shared_ptr<ChildRegistry>;
// Numbers the tools as they are registered; starts at 0.
using SharedChildCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ChildRegistryHandles {
  SharedChildRegistry registry;
  SharedChildCounter counter;
};

// A new, empty registry and its counter at 0.
ChildRegistryHandles child_registry_new();

// Under the entry's lock: nothing when already reaped; otherwise a non-blocking waitpid, and
// when the child still runs SIGKILL to its process group and then to the process. Errors of
// waitpid and kill are ignored.
void kill_child(ChildEntry& child);

// Under the entry's lock: unless already reaped, a blocking waitpid that records the status.
// Returns the wait status.
int reap_child(ChildEntry& child);

// kill_child on every registered entry. The registry mutex is released before any entry is
// locked; entries stay registered.
void kill_running_children(ChildRegistry& registry);

}  // namespace qm
