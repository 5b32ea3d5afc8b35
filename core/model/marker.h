// The done-marker: an extended attribute on every placed output saying that this application
// wrote it, with which quality mode and score, by which version and when.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fs/allowed_roots.h"
#include "fs/checked_file.h"
#include "fs/done_marker_attr.h"
#include "base/error.h"
#include "model/recipe.h"

namespace qm {

struct Marker {
  std::string mode;  // quality mode word: "smart", "smaller", "lossless" or "custom"
  std::optional<double> score;
  std::string app_version;
  std::string at;  // UTC text, YYYY-MM-DDTHH:MM:SSZ

  bool operator==(const Marker&) const = default;
};

// True for the four quality mode words.
bool is_quality_mode_word(std::string_view word);

// The attribute value: compact JSON, members mode, score (when present), appVersion, at.
std::string encode_done_marker(const Marker& marker);

// Strict reader of an attribute value (parse_json_record): an object (any member order, unknown
// members ignored) or an array [mode, score, appVersion, at]; score may be missing or null.
// Duplicate members at any depth, a missing required member, an unknown mode, a NUL byte or
// anything but white space after the value give nullopt.
std::optional<Marker> decode_done_marker(std::string_view bytes);

// A marker for an output written now by this version (appVersion QM_APP_VERSION, at = now).
Marker build_done_marker(QualityMode mode, std::optional<double> score);

// Writes the marker onto the file at `path` (after the path check; a final symbolic link is
// followed). true: written; false: the file system keeps no user attributes (the caller keeps
// the output and notes it). Errors: the check's "access_denied", "io" naming `path`.
Expected<bool> write_done_marker(const AllowedRoots& roots, std::string_view path,
                                 const Marker& marker);

// The done-marker on an opened file: the one reader, for the probe and the backup housekeeping.
struct DoneMarkerRead {
  std::optional<Marker> marker;  // none when absent, unreadable or not a marker
  bool kept = true;              // false: the file system keeps no user attributes
};
DoneMarkerRead read_done_marker(const CheckedFile& file);

// Item JSON form: {"mode", "score" (only when present; null when not finite), "appVersion", "at"}.
nlohmann::json marker_to_json(const Marker& marker);

}  // namespace qm
