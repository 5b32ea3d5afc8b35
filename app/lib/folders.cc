/*
 * Settles where the app's data and cache live, creates those folders and names the files kept in
 * them. The environment and the home folder come in as functions, so the choice itself touches no
 * disk. Choosing comes first, then preparing, which is where a relative folder is refused.
 */
#include "lib/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "lib/config.h"
#include "quillmark/files.h"

namespace qm::app {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string home_folder(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  // sysconf answers -1 when it knows no limit, and the buffer then takes 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // `found` stays null when the user has no entry, even though the call returns 0. The folder's
  // text lives in `buf`, so it is copied into the returned string before the buffer goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else <home>/<fallback>.
std::string xdg_base(const EnvLookup& env, const char* var, const char* fallback,
                     const std::function<std::string()>& home) {
  // A relative value counts as unset. `home` is called only when the variable does not serve.
  if (auto v = env(var); v && !v->empty() && (*v)[0] == '/') return *v;
  std::string h = home();
  // Avoids a double slash: a home of "/" becomes empty and gives "/.local/share".
  if (!h.empty() && h.back() == '/') h.pop_back();
  return h + "/" + fallback;
}

}  // namespace

AppFolders choose_folders(const EnvLookup& env, const std::function<std::string()>& home) {
  // The value is taken as it stands, without the app id; the flag set here later decides the
  // window state file's name.
  if (auto d = env("QUILLMARK_DATA_DIR"); d && !d->empty()) return {*d, *d + "/cache", true};
  std::string id(kAppId);
  return {xdg_base(env, "XDG_DATA_HOME", ".local/share", home) + "/" + id,
          xdg_base(env, "XDG_CACHE_HOME", ".cache", home) + "/" + id, false};
}

Status prepare_app_folders(const AppFolders& folders) {
  for (const std::string& folder : {folders.data, folders.cache}) {
    // Checked before anything is made, so a refused folder leaves nothing behind.
    if (folder.empty() || folder[0] != '/') {
      // The resolver's own error is preferred; the general one below serves only if the resolver
      // accepts the path.
      QM_TRY(resolve_path(folder));
      return core_error(ErrorCode::access_denied, folder + " is not an absolute path");
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return io_core_error(folder, ec.value());
    QM_TRY(resolve_path(folder));
  }
  return {};
}

std::string settings_file(const AppFolders& folders) { return folders.data + "/settings.json"; }

std::string window_state_file(const AppFolders& folders) {
  return folders.data + (folders.from_env ? "/window-state.json" : "/.window-state.json");
}

}  // namespace qm::app
