// Paths from outside the page: the file URIs of a drag ("text/uri-list") and, for window tests,
// the open dialog's scripted answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::app {

// The local paths of a URI list, in order: "file:" URIs with an empty or "localhost" host,
// percent-decoded; comment lines, other schemes, relative and NUL-holding paths are skipped.
std::vector<std::string> file_paths_from_uri_list(std::string_view text);

// The page event for a drag: {"type": type, "paths": [...]}.
nlohmann::json drag_event(std::string_view type, const std::vector<std::string>& paths);

// The scripted answer of the open dialog: a JSON file holding an array of absolute paths;
// anything else, or a missing file, answers no choice.
std::vector<std::string> scripted_dialog_answer(const std::string& file);

}  // namespace qm::app
