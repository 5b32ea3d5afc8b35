// The stored trial encodes of previewEncode, keyed "p<sequence>x<xxxx>", with a size budget and
// least-recently-used eviction. Only store_preview writes entries; the picture side reads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/item.h"

namespace qm {

// A trial output the store owns: its file is deleted (by the caller) when it is evicted.
struct PreviewEncoded {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::string> mime;

  bool operator==(const PreviewEncoded&) const = default;
};

// The original file shown as it is: 0 bytes towards the budget, never deleted by the store.
struct PreviewOriginal {
  std::filesystem::path path;
  FileFormat format = FileFormat::unknown;

  bool operator==(const PreviewOriginal&) const = default;
};

using PreviewEntry = std::variant<PreviewEncoded, PreviewOriginal>;

// MIME type of an encoded preview of `format`; none outside the picture formats.
std::optional<std::string> preview_mime_type(FileFormat format);

// "p{sequence}x{suffix}".
std::string preview_key(std::uint64_t sequence, const std::string& suffix);

// Thread-safe; every operation takes the store's own lock for its whole duration and touches no
// file.
class PreviewStore {
 public:
  explicit PreviewStore(std::uint64_t budget);

  // Inserts the entry under a new key, then evicts the least recently used other entries while
  // the encoded bytes exceed the budget. The new entry is never evicted by its own insertion.
  // Returns the paths of the evicted encoded files, for the caller to delete after unlocking.
  std::vector<std::filesystem::path> store(const std::string& key, PreviewEntry entry);

  // The picture side's read: refreshes the entry's use tick and copies it out.
  std::optional<PreviewEntry> read(const std::string& key);

  // Paths of the encoded entries (the files the store owns).
  std::vector<std::filesystem::path> encoded_paths() const;

  // Drops every entry (exit path); returns the encoded paths that were held.
  std::vector<std::filesystem::path> clear();

  std::uint64_t total_bytes() const;
  std::size_t size() const;
  bool contains(const std::string& key) const;

 private:
  struct Slot {
    PreviewEntry entry;
    std::uint64_t tick = 0;
  };

  const std::uint64_t budget_;
  mutable std::mutex mu_;
  std::map<std::string, Slot> entries_;
  std::uint64_t total_ = 0;  // sum of the encoded entries' sizes
  std::uint64_t ticks_ = 0;
};

inline std::vector<std::filesystem::path> store_preview(PreviewStore& store,
                                                        const std::string& key,
                                                        PreviewEntry entry) {
  return store.store(key, std::move(entry));
}

}  // namespace qm
