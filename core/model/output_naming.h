// Where an output goes: the original's own path, or a free name beside it or in the output
// folder. The caller's taken test decides which names are free; it may keep state between the
// calls of one naming and is called once per candidate, in order, never after a free answer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "model/item.h"
#include "base/error.h"
#include "model/recipe.h"

namespace qm {

// Answers true when the candidate path is taken.
using TakenTest = std::function<bool(const std::filesystem::path&)>;

// The file name up to its last "."; the whole name when it has no ".", or when the last "." is
// its first character (".profile") or its last ("notes.").
std::string name_stem(std::string_view name);

// "{stem}.{ext}", or the stem alone when the extension is empty.
std::string join_name(std::string_view stem, std::string_view ext);

// The first free name of folder/"stem.ext", then "stem 2.ext" to "stem 9999.ext".
// "name_exhausted", "no free name for {stem}.{ext} in {folder}" when all are taken.
Expected<std::filesystem::path> free_output_name(const std::filesystem::path& folder,
                                                 std::string_view stem, std::string_view ext,
                                                 const TakenTest& taken);

// The output path of `item` under the output section. In replace mode with the format kept it is
// the item's own path; otherwise a free name beside the item or under the output folder (which
// mirrors the folders of the item's relPath). The folder is not created here.
// "invalid_recipe", "output.folder is required" in folder mode without a folder.
Expected<std::filesystem::path> output_path_for(const Item& item, const OutputRecipe& output,
                                                std::string_view ext, bool same_format,
                                                const TakenTest& taken);

}  // namespace qm
