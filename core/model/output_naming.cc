/*
 * Picks the path an output is written to, without creating anything. output_path_for takes the
 * stem of the item's name, chooses folder and stem by output mode, and leaves the search for an
 * unused name to free_output_name, which asks the caller's test about one candidate at a time.
 * Only a same-format replace skips that search and returns the item's own path.
 */
#include "model/output_naming.h"

#include "base/same_path.h"

namespace qm {

namespace {

constexpr int kLastNumber = 9999;

// The folders of a relative path, below `base`: every component but the last, keeping only
// plain names so that the result never leaves `base`.
std::filesystem::path mirror_folders(std::filesystem::path base, std::string_view rel_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= gives an empty last part after a trailing slash, and one empty part for an empty path,
  // so pop_back has something to remove: "a/b/" splits into "a", "b" and "", and the folders a/b
  // remain.
  while (start <= rel_path.size()) {
    std::size_t slash = rel_path.find('/', start);
    if (slash == std::string_view::npos) slash = rel_path.size();
    parts.push_back(rel_path.substr(start, slash - start));
    start = slash + 1;
  }
  parts.pop_back();  // the file name
  for (std::string_view part : parts) {
    // ".." is ignored, not resolved: "a/../b/c.jpg" goes to base/a/b rather than base/b.
    if (part.empty() || part == "." || part == "..") continue;
    base /= std::string(part);
  }
  return base;
}

}  // namespace

std::string name_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string join_name(std::string_view stem, std::string_view ext) {
  std::string name(stem);
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return name;
}

Expected<std::filesystem::path> free_output_name(const std::filesystem::path& folder,
                                                 std::string_view stem, std::string_view ext,
                                                 const TakenTest& taken) {
  std::filesystem::path candidate = folder / join_name(stem, ext);
  if (!taken(candidate)) return candidate;
  std::string numbered(stem);
  numbered += ' ';
  const std::size_t number_at = numbered.size();
  for (int n = 2; n <= kLastNumber; ++n) {
    // Cuts off the previous number before adding the next, so "a 2" is followed by "a 3" and not
    // "a 23".
    numbered.resize(number_at);
    numbered += std::to_string(n);
    candidate = folder / join_name(numbered, ext);
    if (!taken(candidate)) return candidate;
  }
  return core_error(ErrorCode::name_exhausted, "no free name for " + std::string(stem) + "." +
                                          std::string(ext) + " in " + folder.string());
}

Expected<std::filesystem::path> output_path_for(const Item& item, const OutputRecipe& output,
                                                std::string_view ext, bool same_format,
                                                const TakenTest& taken) {
  const std::string stem = name_stem(item.name);
  switch (output.mode) {
    case OutputMode::replace:
      if (same_format) return std::filesystem::path(item.path);
      return free_output_name(item.dir, stem, ext, taken);
    case OutputMode::beside:
      return free_output_name(item.dir, stem + output.suffix, ext, taken);
    case OutputMode::folder: {
      if (!output.folder) return core_error(ErrorCode::invalid_recipe, "output.folder is required");
      std::filesystem::path dest(*output.folder);
      if (item.rel_path) dest = mirror_folders(std::move(dest), *item.rel_path);
      // Into the item's own folder: the suffix keeps the output from taking the original's name.
      const bool own_folder = same_path(dest / join_name(stem, ext), item.path);
      return free_output_name(dest, own_folder ? stem + output.suffix : stem, ext, taken);
    }
  }
  return core_error(ErrorCode::internal, "unknown output mode");
}

}  // namespace qm
