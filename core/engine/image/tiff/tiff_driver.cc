#include "engine/image/tiff/tiff_driver.h"

#include "engine/image/imageio.h"
#include "engine/image/imageio_write.h"
#include "imagesource/image_source.h"
#include "quality/search.h"

namespace qm {

namespace {

ImageDriverResult tiff_result(std::string bytes) {
  return ImageDriverResult{std::move(bytes), {}, {}, 100.0, FileFormat::tiff};
}

}  // namespace

StopOr<ImageDriverResult> compress_tiff(ImageEncodeOptions& options, std::string_view source) {
  return compress_tiff_with_hook(options, source, {});
}

StopOr<ImageDriverResult> compress_tiff_with_hook(ImageEncodeOptions& options, std::string_view source,
                                                  const TiffChunkHook& hook) {
  SourceLimits limits;
  limits.cancelled = options.cancel;
  auto opened = image_source_from_bytes(std::string(source), ImageType::tiff, limits);
  if (opened && opened->frame_count() != 1) {
    count_probe(options);
    return tiff_result(std::string(source));
  }
  auto decoded = decode_with_imageio(source, false, options.cancel);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  const uint16_t orientation = decoded->orientation;
  const std::optional<std::string> icc = decoded->icc;
  auto fitted = fit_within_max_edge(options.max_edge, std::move(decoded->image));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  if (fitted->second) {
    auto bytes = encode_with_imageio(options, fitted->first, icc, orientation, source, FileFormat::tiff,
                                     FileFormat::tiff);
    if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
    return tiff_result(std::move(*bytes));
  }
  if (!opened) {
    count_probe(options);
    return tiff_result(std::string(source));
  }
  auto reference = decode_with_imageio(source, true, options.cancel);
  if (!reference.ok()) return Stop::fail(std::move(reference).error());

  std::optional<std::string> best;
  for (const uint16_t compression : {uint16_t{5}, uint16_t{8}}) {
    if (options.cancelled()) return Stop::cancel();
    auto written = rewrite_tiff(source, compression, options.metadata, hook);
    if (!written) continue;
    auto check = decode_with_imageio(*written, true, options.cancel);
    if (!check.ok()) {
      if (check.error().code == ErrorCode::cancelled) return Stop::cancel();
      continue;
    }
    const bool same = pixels_identical(check->image, reference->image) &&
                      check->orientation == reference->orientation && check->icc == reference->icc;
    if (same && (!best || written->size() < best->size())) best = std::move(*written);
  }
  count_probe(options);
  return tiff_result(best ? std::move(*best) : std::string(source));
}

}  // namespace qm
