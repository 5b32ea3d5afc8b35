// Small pure steps of start-up: the backup retention, the command-line paths and the GPU check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmark/text.h"  // is_valid_utf8

namespace qm::app {

// Retention in days from the settings store's content: "settings"."backupDays" when it is the
// whole number 1 or 30 (no sign, no fraction); 7 for anything else.
int retention_days(const nlohmann::json& store);

// Reads the settings file and answers its retention; 7 when it is missing or malformed.
int retention_from_file(const std::string& path);

// Whether an argument after the program's name is exactly `flag`.
bool has_flag(int argc, char** argv, std::string_view flag);

// Whether a command-line argument is a non-empty valid UTF-8 absolute path of an existing file
// or folder (symbolic links followed).
bool is_command_line_path(const std::string& path);

// Whether `dri_folder` (the kernel's /dev/dri) holds a GPU render node ("renderD" and a number):
// without one, GL runs in software.
bool has_render_node(const std::string& dri_folder);

}  // namespace qm::app
