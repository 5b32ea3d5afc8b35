// Images held in memory by the document engines (a PDF image stream, an archive's media entry),
// re-compressed by the same-format driver without a file, job context or progress; the answer
// replaces the embedded image only when it is smaller, of the expected size and good enough.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/image/image_codecs.h"
#include "model/quality_goal.h"
#include "model/recipe.h"

namespace qm {

struct EmbeddedImageSettings {
  std::optional<uint64_t> target_bytes;  // the whole document's target size
  std::optional<double> value;
  QualityMode mode = QualityMode::smart;
  std::optional<uint32_t> max_edge;
  double smart_target = mode_targets(QualityKind::embedded_image).smart;
  double smaller_target = mode_targets(QualityKind::embedded_image).smaller;
  bool keep_icc = true;
  bool strip = false;  // true: policy strip; false: keep
};

struct EmbeddedImageResult {
  std::string bytes;
  double score = 100.0;
  uint32_t width = 0;
  uint32_t height = 0;
  FileFormat format = FileFormat::unknown;  // jpeg, png or webp: the embedded image's own
};

// The caller keeps the original bytes.
struct EmbeddedDeclined {};

using EmbeddedOutcome = std::variant<EmbeddedImageResult, EmbeddedDeclined>;

// `hint`: jpeg, png, gif or webp, the format the caller expects (its extension helps sniffing).
StopOr<EmbeddedOutcome> compress_embedded_image(std::string_view bytes, FileFormat hint,
                                                const EmbeddedImageSettings& settings,
                                                const CancelTest& cancel,
                                                const ImageCodecs& codecs = built_in_image_codecs());

}  // namespace qm
