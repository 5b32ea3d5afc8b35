/*
 * Builds the table through which image formats reach their encoders and decoders. A drivers entry
 * takes a source file's bytes, while still and fallback entries start from an image already
 * decoded. SVG, BMP, TIFF and GIF have only a driver, so they get no still or fallback row here.
 */
#include "engine/image/image_codecs.h"

#include "engine/image/jpeg/jpeg_driver.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/png/png_driver.h"
#include "engine/image/svg/svg_driver.h"
#include "engine/image/bmp/bmp_driver.h"
#include "engine/image/drawn_source.h"
#include "engine/image/sequence/image_sequence.h"
#include "engine/image/webp/webp_animation.h"
#include "engine/image/webp/webp_driver.h"
#include "engine/image/heic/heic_driver.h"
#include "engine/image/still_write.h"
#include "engine/image/tiff/tiff_driver.h"
#include "engine/image/gif/gif_decode.h"
#include "engine/image/gif/gif_driver.h"
#include "engine/image/avif/avif_driver.h"

namespace qm {

// Each format path adds its rows here as it is built.
const ImageCodecs& built_in_image_codecs() {
  // Filled on the first call and shared by all later ones; C++ makes this initialisation safe
  // between threads. Callers get a const reference that stays valid while the program runs.
  static const ImageCodecs codecs = [] {
    ImageCodecs c;
    c.drivers[FileFormat::jpeg] = compress_jpeg;
    // The lambda adapts search_jpeg, which takes the image and the kept metadata separately, to
    // the common signature.
    c.still[FileFormat::jpeg] = [](ImageEncodeOptions& o, const StillInput& in) {
      return search_jpeg(o, in.image, in.kept);
    };
    c.fallback[FileFormat::jpeg] = [](ImageEncodeOptions& o, const StillInput& in) {
      return jpeg_q100_scored(o, in.image, in.kept);
    };
    c.drivers[FileFormat::png] = compress_png;
    c.still[FileFormat::png] = png_still_candidates;
    c.fallback[FileFormat::png] = png_still_fallback;
    c.drivers[FileFormat::svg] = compress_svg;
    c.rasterize_svg = rasterize_svg;
    c.drivers[FileFormat::bmp] = compress_bmp;
    c.drivers[FileFormat::webp] = compress_webp;
    c.still[FileFormat::webp] = webp_still_candidates;
    c.fallback[FileFormat::webp] = webp_still_fallback;
    c.animated_webp = compress_animated_webp;
    c.decode_image_sequence = [](std::string_view bytes) { return decode_image_sequence(bytes); };
    c.drivers[FileFormat::heic] = compress_heic;
    c.still[FileFormat::heic] = heic_still_candidates;
    c.fallback[FileFormat::heic] = heic_still_fallback;
    c.drivers[FileFormat::tiff] = compress_tiff;
    c.drivers[FileFormat::gif] = compress_gif;
    // Converts a decoding error into a Stop; on success the optional always holds an animation.
    c.decode_gif = [](std::string_view bytes) -> StopOr<std::optional<Animation>> {
      auto frames = decode_gif(bytes);
      if (!frames.ok()) return Stop::fail(std::move(frames).error());
      return std::optional<Animation>(std::move(*frames));
    };
    c.drivers[FileFormat::avif] = compress_avif;
    // Unlike the fallback below, the search is also told whether the image looks drawn with few
    // colours, judged from its pixels and source format.
    c.still[FileFormat::avif] = [](ImageEncodeOptions& o, const StillInput& in) {
      return avif_candidates(o, in.image, in.kept, nullptr,
                             drawn_with_few_colours(in.image, in.source_format));
    };
    c.fallback[FileFormat::avif] = [](ImageEncodeOptions& o, const StillInput& in) {
      return avif_q100_scored(o, in.image, in.kept);
    };
    return c;
  }();
  return codecs;
}

}  // namespace qm
