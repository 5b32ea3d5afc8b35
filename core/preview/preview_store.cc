/*
 * Keeps the records of trial encodes within a byte budget. One tick counter orders all uses: store
 * and read both stamp an entry with the next value, and eviction removes the lowest. total_ must
 * change together with entries_ under the lock, or the budget test goes wrong. Files are left to
 * the callers, who get the paths back.
 */
#include "preview/preview_store.h"

#include <limits>

namespace qm {

std::optional<std::string> preview_mime_type(FileFormat format) {
  switch (format) {
    case FileFormat::jpeg: return "image/jpeg";
    case FileFormat::png: return "image/png";
    case FileFormat::gif: return "image/gif";
    case FileFormat::webp: return "image/webp";
    case FileFormat::avif: return "image/avif";
    case FileFormat::heic: return "image/heic";
    case FileFormat::tiff: return "image/tiff";
    case FileFormat::bmp: return "image/bmp";
    case FileFormat::svg: return "image/svg+xml";
    default: return std::nullopt;
  }
}

// Sequence 7 with suffix "a1f0" gives "p7xa1f0". The suffix must be hexadecimal and the whole at
// most 32 characters, or is_preview_key turns the key away.
std::string preview_key(std::uint64_t sequence, const std::string& suffix) {
  return "p" + std::to_string(sequence) + "x" + suffix;
}

PreviewStore::PreviewStore(std::uint64_t budget) : budget_(budget) {}

std::vector<std::filesystem::path> PreviewStore::store(const std::string& key,
                                                       PreviewEntry entry) {
  std::vector<std::filesystem::path> evicted;
  std::lock_guard lock(mu_);
  const std::uint64_t tick = ++ticks_;
  if (const auto* enc = std::get_if<PreviewEncoded>(&entry)) total_ += enc->size;
  // Keys carry a fresh sequence number and are never reused; a repeated key replaces the old
  // entry, whose bytes leave the total.
  if (auto old = entries_.find(key); old != entries_.end()) {
    if (const auto* enc = std::get_if<PreviewEncoded>(&old->second.entry)) total_ -= enc->size;
    entries_.erase(old);
  }
  entries_.emplace(key, Slot{std::move(entry), tick});

  // With a budget of 100, entries of 60 (oldest) and 30 and a new one of 40 make 130; dropping the
  // 60 leaves 70 and the loop ends. A single entry larger than the budget stays.
  while (total_ > budget_ && entries_.size() > 1) {
    auto victim = entries_.end();
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) continue;
      if (it->second.tick < oldest) {
        oldest = it->second.tick;
        victim = it;
      }
    }
    if (victim == entries_.end()) break;
    // An original can be the victim too; it frees no bytes and reports no path, so the loop goes
    // on to the next oldest.
    if (const auto* enc = std::get_if<PreviewEncoded>(&victim->second.entry)) {
      total_ -= enc->size;
      evicted.push_back(enc->path);
    }
    entries_.erase(victim);
  }
  return evicted;
}

std::optional<PreviewEntry> PreviewStore::read(const std::string& key) {
  std::lock_guard lock(mu_);
  const std::uint64_t tick = ++ticks_;  // a miss advances the counter too
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  it->second.tick = tick;
  // Copied while the lock is held, so the caller can use it after a later eviction.
  return it->second.entry;
}

std::vector<std::filesystem::path> PreviewStore::encoded_paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::filesystem::path> out;
  for (const auto& [key, slot] : entries_) {
    if (const auto* enc = std::get_if<PreviewEncoded>(&slot.entry)) out.push_back(enc->path);
  }
  return out;
}

std::vector<std::filesystem::path> PreviewStore::clear() {
  std::lock_guard lock(mu_);
  std::vector<std::filesystem::path> out;
  for (const auto& [key, slot] : entries_) {
    if (const auto* enc = std::get_if<PreviewEncoded>(&slot.entry)) out.push_back(enc->path);
  }
  entries_.clear();
  // Reset along with the entries; the tick counter just runs on.
  total_ = 0;
  return out;
}

std::uint64_t PreviewStore::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t PreviewStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Unlike read, this leaves the entry's tick alone, so asking does not protect it from eviction.
bool PreviewStore::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return entries_.count(key) != 0;
}

}  // namespace qm
