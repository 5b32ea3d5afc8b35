// The front end's files compiled into the executable, each stored as one brotli stream.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::app {

struct AssetEntry {
  const char* path;            // "/index.html" or "/assets/<name>"
  const unsigned char* bytes;  // brotli stream, in the executable's read-only data
  size_t size;
};

struct Asset {
  std::string bytes;  // decompressed
  std::string_view content_type;
};

// A read-only view over a table sorted by path; nothing is copied until a lookup.
class AssetBundle {
 public:
  explicit AssetBundle(std::span<const AssetEntry> entries) : entries_(entries) {}

  // Finds the entry whose path equals `path` exactly and answers its decompressed bytes;
  // absent for an unknown path or a stream that does not decode.
  std::optional<Asset> lookup(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The bundle generated from the front end's build output.
AssetBundle embedded_assets();

// Content type by the path's extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream; absent when it is malformed.
std::optional<std::string> brotli_decode(const unsigned char* data, size_t size);

}  // namespace qm::app
