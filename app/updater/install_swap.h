// Replacing the install folder: only a dedicated one, from a verified tar.gz unpacked safely into
// a sibling folder, swapped in by one rename.
#pragma once

#include <cstdint>
#include <string>

#include "quillmark/error.h"

namespace qm::app {

// "share/quillmark/install-manifest": the paths an install folder holds, one a line.
inline constexpr std::string_view kInstallManifest = "share/quillmark/install-manifest";

// "io" unless `folder` is an install folder holding nothing but the paths of its install manifest
// (and their folders), with the folder and its parent writable by the user.
Status check_dedicated_install_folder(const std::string& folder);

struct UnpackLimits {
  uint64_t max_total_bytes = 2ull << 30;  // sum of the regular files' sizes
  uint64_t max_entries = 100'000;
};

// Unpacks the tar.gz read from `archive_fd` (from its start; the caller keeps the descriptor)
// into a new hidden folder inside `parent` and answers its path. Only regular files, folders
// and links that stay inside the new folder are taken; a hard link must name a file unpacked
// before it; set-id and sticky bits are dropped. The result must be an install folder. On
// failure nothing is left.
Expected<std::string> unpack_update(int archive_fd, const std::string& parent,
                                    const UnpackLimits& limits = {});

// Exchanges `fresh` and `folder` in one rename, then removes the old tree (now at `fresh`).
Status swap_install_folder(const std::string& folder, const std::string& fresh);

// The folder that holds `path` ("/" for a top-level one).
std::string parent_folder(const std::string& path);

}  // namespace qm::app
