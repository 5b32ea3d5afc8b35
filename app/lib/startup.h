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

// Without a render node in `dri_folder`, GL runs in software (Mesa's llvmpipe): has the web
// process paint its layers with the processor rather than through that GL, which costs more
// processor time, the page's own thread's too. Sets the environment: call before any thread
// starts and before the web process is spawned. A value the user set stays.
void paint_with_processor_without_gpu(const std::string& dri_folder);

}  // namespace qm::app
