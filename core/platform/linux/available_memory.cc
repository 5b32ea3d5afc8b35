/*
 * Works out how much memory the process may still take: the system's available figure, lowered to
 * the tightest limit among its control groups. available_memory reads meminfo first and gives
 * nothing without it, so the groups can lower that figure but not replace it. A group that sets no
 * limit or cannot be read is passed over.
 */
#include "platform/available_memory.h"

#include <algorithm>
#include <string>

namespace qm {

namespace {

// The value after `key` at the start of a line of `text` ("inactive_file 1234").
std::optional<std::uint64_t> keyed_count(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return leading_count(line.substr(key.size()));
    // After a last line without a newline, end is the text's size, so this steps past it and ends
    // the loop.
    at = end + 1;
  }
  return std::nullopt;
}

// One group's room; nullopt when it sets no limit or its figures cannot be read.
std::optional<std::uint64_t> group_memory_room(const std::filesystem::path& folder) {
  const auto max_text = read_kernel_file(folder / "memory.max");
  if (!max_text) return std::nullopt;
  const auto limit = leading_count(*max_text);  // "max": no limit
  if (!limit) return std::nullopt;
  const auto current_text = read_kernel_file(folder / "memory.current");
  const auto current = current_text ? leading_count(*current_text) : std::nullopt;
  if (!current) return std::nullopt;
  std::uint64_t reclaimable = 0;
  if (const auto stat = read_kernel_file(folder / "memory.stat"))
    reclaimable = keyed_count(*stat, "inactive_file ").value_or(0);
  // Inactive file cache counts as room, since the kernel can reclaim it: with a limit of 1000, 900
  // in use and 300 inactive, used is 600 and the room 400. The files are read at different
  // moments, so the min keeps the subtraction from wrapping.
  const std::uint64_t used = *current - std::min(*current, reclaimable);
  return *limit > used ? *limit - used : 0;
}

}  // namespace

std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
  const auto kib = keyed_count(meminfo, "MemAvailable:");
  // The figure is in KiB; one that would overflow as bytes counts as unreadable.
  if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::uint64_t> cgroup_memory_room(const SystemFiles& files) {
  std::optional<std::uint64_t> room;
  for (const auto& folder : control_group_folders(files)) {
    if (const auto r = group_memory_room(folder)) room = room ? std::min(*room, *r) : *r;
  }
  return room;
}

std::optional<std::uint64_t> available_memory(const SystemFiles& files) {
  const auto text = read_kernel_file(files.proc / "meminfo");
  if (!text) return std::nullopt;
  auto available = meminfo_available(*text);
  if (!available) return std::nullopt;
  if (const auto room = cgroup_memory_room(files)) available = std::min(*available, *room);
  return available;
}

}  // namespace qm
