/*
 * Works out from an executable's path whether it sits in an installed layout, and where its
 * resources are. The decision rests on the path's shape plus the presence of the desktop entry,
 * and the resource lookup falls back to a folder beside the executable when that fails.
 */
#include "lib/install_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "lib/config.h"

namespace qm::app {

namespace {

// "/usr/bin" gives "/usr", "/bin" gives "/", and a path without a slash gives an empty string.
std::string parent_of(const std::string& p) {
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> install_folder_of(const std::string& exe) {
  const std::string bin = parent_of(exe);
  if (exe != bin + "/quillmark" || !bin.ends_with("/bin")) return std::nullopt;
  std::string folder = parent_of(bin);
  // A root folder is written as empty here, so that "/bin/quillmark" looks under "/share" and not
  // "//share". The app id itself ends in ".desktop", hence the doubled ending of the file name.
  const std::string entry = (folder == "/" ? "" : folder) + "/share/applications/" +
                            std::string(kAppId) + ".desktop";
  if (!is_regular(entry)) return std::nullopt;
  return folder;
}

std::string running_executable() {
  // Given a null buffer, realpath allocates the result, which must be freed once copied.
  char* real = ::realpath("/proc/self/exe", nullptr);
  if (!real) return "";
  std::string out = real;
  ::free(real);
  return out;
}

std::optional<std::string> running_install_folder() {
  const std::string exe = running_executable();
  if (exe.empty()) return std::nullopt;
  return install_folder_of(exe);
}

std::optional<std::string> resource_folder_of(const std::string& exe) {
  if (auto folder = install_folder_of(exe))
    return (*folder == "/" ? "" : *folder) + "/share/quillmark";
  const std::string beside = parent_of(exe) + "/share/quillmark";
  // An empty `exe` would make `beside` "/share/quillmark", so it is ruled out here.
  if (!exe.empty() && is_folder(beside)) return beside;
  return std::nullopt;
}

}  // namespace qm::app
