// The guarded listing of one folder, and the test for package folders (which count as files).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/allowed_roots.h"
#include "base/error.h"

namespace qm {

// One entry of a folder listing. The file type is the entry's own: a link is not followed.
struct WalkEntry {
  std::filesystem::path path;  // the resolved folder joined with the entry's name
  std::string name;            // the entry's name as text (invalid UTF-8 as U+FFFD)
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
};

// Lists the folder after checking it against the allowed roots (that error comes back as is).
// A folder that cannot be opened is "io" for the path as passed; entries that cannot be read are
// left out. Sorted by name, byte-wise; nothing else is filtered. Takes the allowed-folders lock
// only inside the check.
Expected<std::vector<WalkEntry>> walk_allowed_dir(const AllowedRoots& roots,
                                                  std::string_view folder);

// True when the folder lies on one of the kernel's own file systems (proc, sysfs, devpts,
// cgroup, debugfs, tracefs, securityfs, pstore, bpf, configfs, efivarfs): they hold no
// user files, and reading some of their entries blocks or has effects. False when unknown.
bool on_kernel_file_system(const std::string& folder);

// True when the name ends in ".{ext}" for one of the package extensions (ASCII case ignored),
// with something before the dot: "Foo.APP" and "x.dsym" are packages, "app" and ".app" are not.
bool is_package_name(std::string_view name);

}  // namespace qm
