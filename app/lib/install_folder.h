// The install folder, which stands in for an application bundle: <folder>/bin/quillmark beside
// <folder>/share/applications/app.quillmark.desktop.desktop, resources in <folder>/share/quillmark.
#pragma once

#include <optional>
#include <string>

namespace qm::app {

// The install folder of the executable at `exe` (its real path), when it has that layout.
std::optional<std::string> install_folder_of(const std::string& exe);

// The running executable's install folder, worked out afresh at each call.
std::optional<std::string> running_install_folder();

// Installed: <folder>/share/quillmark. Otherwise "share/quillmark" beside the executable, where
// the build lays it out, when that folder exists.
std::optional<std::string> resource_folder_of(const std::string& exe);

// The running executable's real path; empty when it cannot be told.
std::string running_executable();

}  // namespace qm::app
