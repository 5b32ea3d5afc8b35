// Where the application keeps its data, caches, settings and window state.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillmark/error.h"

namespace qm::app {

// Reads an environment variable; absent when unset. A seam for tests.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

struct AppFolders {
  std::string data;   // created by setup
  std::string cache;  // created by setup
  bool from_env = false;  // QUILLMARK_DATA_DIR chose them
};

// QUILLMARK_DATA_DIR (set and not empty): data = its value, cache = "<value>/cache".
// Otherwise $XDG_DATA_HOME/<id> and $XDG_CACHE_HOME/<id>, defaulting to ~/.local/share and
// ~/.cache. `home` answers the home folder: HOME, else the password database.
AppFolders choose_folders(const EnvLookup& env, const std::function<std::string()>& home);

// HOME when set and not empty, else the user's entry in the password database, else "/".
std::string home_folder(const EnvLookup& env);

// Creates both folders with their parents and resolves them, as the core will: "io" for a folder
// that cannot be made, the resolver's error (for a relative path) otherwise. Runs before anything
// else writes under them.
Status prepare_app_folders(const AppFolders& folders);

// "<data>/settings.json": the key-value store keeps its files in the data folder.
std::string settings_file(const AppFolders& folders);
// "<QUILLMARK_DATA_DIR>/window-state.json", else ".window-state.json" in the data folder.
std::string window_state_file(const AppFolders& folders);

}  // namespace qm::app
