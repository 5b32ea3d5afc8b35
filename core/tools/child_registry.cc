/*
 * Tracks running child processes by number so that they can be killed together, and reaps each one
 * once. The registry's mutex guards the map, while each child's own mutex guards its pid, reaped
 * flag and wait status.
 */
#include "tools/child_registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace qm {

void ChildRegistry::insert(std::uint64_t number, SharedChild child) {
  std::lock_guard lock(mu_);
  children_[number] = std::move(child);
}

void ChildRegistry::remove(std::uint64_t number) {
  std::lock_guard lock(mu_);
  children_.erase(number);
}

std::vector<SharedChild> ChildRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<SharedChild> out;
  out.reserve(children_.size());
  for (const auto& [number, child] : children_) out.push_back(child);
  return out;
}

std::size_t ChildRegistry::size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

ChildRegistryHandles child_registry_new() {
  return {std::make_shared<ChildRegistry>(), std::make_shared<std::atomic<std::uint64_t>>(0)};
}

void kill_child(ChildEntry& child) {
  // Held from the probe to the signals, so reap_child cannot free the pid in between.
  std::lock_guard lock(child.mu);
  if (child.reaped || child.pid <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == child.pid) {
    // It had already exited: the status is kept for a later reap_child, which then returns it
    // without waiting.
    child.reaped = true;
    child.wait_status = status;
    return;
  }
  // Reaped by someone else: the pid may already name another process.
  if (r < 0 && errno == ECHILD) return;
  // Unreaped, so the pid (and the group id it names) is still ours.
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
}

int reap_child(ChildEntry& child) {
  std::lock_guard lock(child.mu);
  if (!child.reaped) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(child.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    child.reaped = true;
    child.wait_status = status;
  }
  return child.wait_status;
}

void kill_running_children(ChildRegistry& registry) {
  // Works on a copy, so the registry lock is not held while a child's lock is awaited.
  for (const SharedChild& child : registry.snapshot()) kill_child(*child);
}

}  // namespace qm
