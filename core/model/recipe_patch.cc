/*
 * Applies a JSON patch to a recipe and checks the result. The base is serialized, merged with the
 * patch, read back and validated, so a patch passes the same parsing as a full recipe.
 */
#include "model/recipe_patch.h"

#include "base/merge_patch.h"

namespace qm {

namespace {

CoreError invalid_recipe(const char* message) { return core_error(ErrorCode::invalid_recipe, message); }

bool bad_suffix(const std::string& suffix) {
  if (suffix.size() > 64) return true;  // bytes of UTF-8, not characters
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return suffix.find_first_of(std::string_view("/:\0", 3)) != std::string::npos;
}

}  // namespace

Status validate_recipe(const Recipe& r) {
  if (r.output.mode == OutputMode::folder) {
    if (!r.output.folder) return invalid_recipe("output.folder is required for folder mode");
    // empty() is tested first because front() on an empty string is undefined.
    if (r.output.folder->empty() || r.output.folder->front() != '/')
      return invalid_recipe("output.folder must be an absolute path");
  }
  if (bad_suffix(r.output.suffix))
    return invalid_recipe("output.suffix must be at most 64 characters without / or :");
  // An unset optional never equals 0, so only an explicit zero fails.
  if (r.quality.target_bytes == 0u) return invalid_recipe("quality.targetBytes must be positive");
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (r.quality.value && !(*r.quality.value >= 0.0 && *r.quality.value <= 100.0))
    return invalid_recipe("quality.value must be between 0 and 100");
  if (r.image.max_edge == 0u || r.video.max_height == 0u || r.document.max_dpi == 0u ||
      r.audio.bitrate_kbps == 0u)
    return invalid_recipe("size limits must be positive");
  if (r.video.max_fps && !(*r.video.max_fps > 0.0))
    return invalid_recipe("video.maxFps must be positive");
  return {};
}

Expected<Recipe> apply_recipe_patch(const Recipe& base, const nlohmann::json& patch) {
  // Under JSON merge patch, a non-object patch would replace the whole recipe.
  if (!patch.is_object()) return core_error(ErrorCode::invalid_args, "a recipe patch must be an object");
  nlohmann::json merged = serialize_recipe(base);
  json_merge_patch(merged, patch);
  auto read = read_recipe(merged);
  if (!read.ok()) return core_error(ErrorCode::invalid_args, "recipe: " + read.error().message);
  QM_TRY(validate_recipe(*read));
  return std::move(read).value();
}

}  // namespace qm
