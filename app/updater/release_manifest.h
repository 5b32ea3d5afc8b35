// The release manifest served at the update endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmark/error.h"

namespace qm::app {

inline constexpr size_t kMaxManifestBytes = 1u << 20;

struct ReleaseManifest {
  std::string version;
  std::string notes;     // empty when absent
  std::string pub_date;  // empty when absent
  // This platform's entry; absent when the manifest has none.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// "linux-x86_64" or "linux-aarch64": this build's entry under "platforms".
std::string_view platform_key();

// Reads the manifest text for `platform`. "io" for text that is not a manifest: not JSON, no
// "version" that is a semantic version, "platforms" not an object, or this platform's entry
// without an https "url" and a "signature" text.
Expected<ReleaseManifest> parse_release_manifest(std::string_view text, std::string_view platform);

}  // namespace qm::app
