/*
 * Sniffs the bytes, declines what it will not work on, then builds encode options from the
 * settings and runs the driver registered for the sniffed format. The driver's answer is rescored
 * and must then pass the format, byte count, pixel size and score tests in turn. A miss at any of
 * these gives `EmbeddedDeclined`, while a stop or failure from the driver or the rescoring goes
 * back to the caller as an error.
 */
#include "engine/image/embedded.h"

#include <algorithm>
#include <cmath>

#include "engine/image/score_rules.h"
#include "engine/image/whole_score.h"
#include "engine/image/still_decode.h"
#include "imagesource/header_size.h"
#include "model/quality_goal.h"
#include "probe/magic.h"

namespace qm {

namespace {

constexpr size_t kSniffBytes = 4096;

std::optional<PixelSize> header_size(std::string_view bytes) {
  const HeaderSize h = read_header_size(bytes);
  // A zero side counts as no size, so the scale worked out further down never divides by a zero
  // longest side.
  if (h.status != HeaderSizeStatus::found || h.size.width == 0 || h.size.height == 0)
    return std::nullopt;
  return h.size;
}

}  // namespace

StopOr<EmbeddedOutcome> compress_embedded_image(std::string_view bytes, FileFormat hint,
                                                const EmbeddedImageSettings& settings,
                                                const CancelTest& cancel,
                                                const ImageCodecs& codecs) {
  // The hint only helps the sniffing: the sniffed format picks the driver, so if PNG is found
  // under a JPEG hint, the PNG driver runs.
  const auto sniffed = sniff_format(bytes.substr(0, std::min(bytes.size(), kSniffBytes)),
                                    format_extension(hint));
  if (!sniffed || (*sniffed != FileFormat::jpeg && *sniffed != FileFormat::png &&
                   *sniffed != FileFormat::webp))
    return EmbeddedOutcome{EmbeddedDeclined{}};
  const FileFormat format = *sniffed;
  const auto old_size = header_size(bytes);
  if (!old_size) return EmbeddedOutcome{EmbeddedDeclined{}};
  // Above the work cap the image is kept as it is rather than decoded.
  if (old_size->width * old_size->height > kMaxWorkPixels) return EmbeddedOutcome{EmbeddedDeclined{}};

  // A size target belongs to the whole document: an embedded image is scored as under "smart".
  Quality quality;
  quality.mode = settings.mode;
  quality.value = settings.value;
  quality.target_bytes = settings.target_bytes;
  const double bonus = is_lossy_source(format, bytes) ? kLossyBonus : 0.0;
  ImageEncodeOptions options;
  options.goal = quality_goal(quality, bonus, settings.smart_target, settings.smaller_target,
                              /*bytes_goal=*/false);
  options.max_edge = settings.max_edge;
  options.cancel = cancel;
  options.drop_icc = !settings.keep_icc;
  options.metadata = settings.strip ? MetadataPolicy::strip : MetadataPolicy::keep;

  // A format whose driver is not built is declined: the caller keeps the image.
  auto driver = codecs.drivers.find(format);
  if (driver == codecs.drivers.end() || !driver->second) return EmbeddedOutcome{EmbeddedDeclined{}};
  auto made = driver->second(options, bytes);
  if (!made.ok()) return std::move(made).error();
  auto rescored = rescore_driver_result(options, format, bytes, *made);
  if (!rescored.ok()) return std::move(rescored).error();

  // An equal byte count is declined too, as the swap would gain nothing.
  if (made->format != format || made->bytes.size() >= bytes.size())
    return EmbeddedOutcome{EmbeddedDeclined{}};
  const auto new_size = header_size(made->bytes);
  if (!new_size) return EmbeddedOutcome{EmbeddedDeclined{}};
  // The size the answer must have: 4000 × 3000 with a limit of 1000 gives s = 0.25 and so 1000 ×
  // 750. A 5000 × 1 strip gives 0.2 for its height, rounded to 0 and raised to 1. With no limit, a
  // limit of 0, or one not below the longer side, the old size is expected.
  PixelSize expected = *old_size;
  const uint64_t longer = std::max(old_size->width, old_size->height);
  if (settings.max_edge && *settings.max_edge != 0 && *settings.max_edge < longer) {
    const double s = double(*settings.max_edge) / double(longer);
    expected.width = std::max<uint64_t>(1, static_cast<uint64_t>(std::round(old_size->width * s)));
    expected.height = std::max<uint64_t>(1, static_cast<uint64_t>(std::round(old_size->height * s)));
  }
  if (!(*new_size == expected)) return EmbeddedOutcome{EmbeddedDeclined{}};
  if (options.goal.mode == QualityGoal::Mode::score && !options.goal.passes(made->score))
    return EmbeddedOutcome{EmbeddedDeclined{}};

  return EmbeddedOutcome{EmbeddedImageResult{std::move(made->bytes), made->score,
                                             static_cast<uint32_t>(new_size->width),
                                             static_cast<uint32_t>(new_size->height), format}};
}

}  // namespace qm
