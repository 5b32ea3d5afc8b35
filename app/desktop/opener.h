// Hands links and folders to the system's default handler, and shows files in the file
// manager.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_bus.h"
#include "quillmark/error.h"

namespace qm::app {

// Launches the default handler of `uri`; false when none took it.
bool open_with_system(const std::string& uri);

using UriLauncher = std::function<bool(const std::string& uri)>;

// Opens an http or https address in the default browser. Answers the failure text: "not a web
// link: {address}", "not a valid URL" or "could not open {address}".
std::optional<std::string> open_web_link(std::string_view address,
                                         const UriLauncher& launch = open_with_system);

using RevealDone = std::function<void(Status)>;

// Shows one existing file or folder in the file manager (FileManager1) without waiting for it;
// only when no file manager owns the name is its enclosing folder opened with `launch`. `done`
// gets the outcome once: at once for a path that does not resolve ("io"), else from the calling
// thread's default main context. A file manager that answers late, or not within `timeout_ms`,
// still counts as shown; one that refuses, or nothing taking the folder, is "io".
void reveal_in_file_manager(const std::string& path, RevealDone done,
                            const UriLauncher& launch = open_with_system,
                            int timeout_ms = kShowItemsTimeoutMs);

}  // namespace qm::app
