// Hands links and folders to the system's default handler, and shows files in the file
// manager.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::app {

// Launches the default handler of `uri`; false when none took it.
bool open_with_system(const std::string& uri);

using UriLauncher = std::function<bool(const std::string& uri)>;

// Opens an http or https address in the default browser. Answers the failure text: "not a web
// link: {address}", "not a valid URL" or "could not open {address}".
std::optional<std::string> open_web_link(std::string_view address,
                                         const UriLauncher& launch = open_with_system);

// Shows one existing file or folder in the file manager (FileManager1), else opens its enclosing
// folder with `launch`. A path that does not resolve, or that nothing could show, is "io".
Status reveal_in_file_manager(const std::string& path,
                              const UriLauncher& launch = open_with_system);

}  // namespace qm::app
