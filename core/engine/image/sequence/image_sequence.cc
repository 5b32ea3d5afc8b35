/*
 * Decodes a source of several frames into one animation, by the type the opened source reports.
 * PNG goes to the APNG composer, AVIF to the libavif decoder, and other types through a loop that
 * decodes frame by frame from the image source. Opening the source first settles whether there is
 * more than one frame; if not, the result is empty and no path is taken.
 */
#include "engine/image/sequence/image_sequence.h"

#include <string>

#include "base/work_clock.h"
#include "engine/image/avif/avif_codec.h"
#include "engine/image/sequence/apng_composer.h"
#include "imagesource/image_source.h"

namespace qm {

namespace {

constexpr uint32_t kDefaultDelayMs = 100;

CoreError failure(std::string message) { return core_error(ErrorCode::engine_failed, std::move(message)); }

// Every frame as the layer decodes it (composited for animations), 100 ms each: the readers
// report no frame timing.
StopOr<std::optional<Animation>> layer_frames(const ImageSource& source, uint64_t max_bytes,
                                              const CancelTest& cancel) {
  const WorkClock clock(TimedWork::decode);
  Animation animation;
  // Every frame becomes a canvas: the whole count is checked before the first is decoded.
  if (const auto first = image_source_pixel_size(source, 0);
      first && !animation_fits(first->width, first->height, source.frame_count(), max_bytes))
    return Stop::fail(animation_too_large());
  SourceLimits limits;
  // Lets a cancel stop the work inside a frame; the test in the loop catches one between frames.
  limits.cancelled = cancel;
  for (size_t i = 0; i < source.frame_count(); ++i) {
    if (cancel && cancel()) return Stop::cancel();
    auto frame = decode_frame(source, i, limits);
    if (!frame.ok()) {
      if (frame.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(failure("the image decoder could not decode a frame"));
    }
    // The first frame sets the size for the whole animation, which has a single width and height,
    // so a later frame that differs cannot be stored.
    if (i == 0) {
      animation.width = frame->width;
      animation.height = frame->height;
    } else if (frame->width != animation.width || frame->height != animation.height) {
      return Stop::fail(failure("frames of different sizes"));
    }
    // The check before the loop used the reported size of frame 0 and was skipped if none was
    // reported; this one uses the decoded size.
    if (!animation_fits(frame->width, frame->height, i + 1, max_bytes))
      return Stop::fail(animation_too_large());
    RgbaImage image;
    image.width = frame->width;
    image.height = frame->height;
    if (frame->sixteen_bit)
      image.pixels = std::move(frame->pixels16);
    else
      image.pixels = std::move(frame->pixels8);
    // 8-bit pixels are moved out without a copy; 16-bit ones are reduced, since animation frames
    // hold bytes.
    std::vector<uint8_t> pixels =
        image.bits8() ? std::move(std::get<Bits8>(image.pixels)) : pixels_to_8bit(image);
    animation.frames.push_back(AnimationFrame{std::move(pixels), kDefaultDelayMs});
  }
  return std::optional<Animation>{std::move(animation)};
}

}  // namespace

StopOr<std::optional<Animation>> decode_image_sequence(std::string_view bytes, uint64_t max_bytes,
                                                       const CancelTest& cancel) {
  // The source gets its own copy of the bytes. The PNG and AVIF paths read the original view again
  // and use the source only for its type and frame count.
  auto source = image_source_from_bytes(std::string(bytes));
  if (!source || source->frame_count() <= 1) return std::optional<Animation>{};
  switch (source->type()) {
    case ImageType::png: {
      auto composed = compose_apng(bytes, max_bytes, cancel);
      if (!composed.ok()) return Stop::fail(std::move(composed).error());
      return std::move(*composed);
    }
    // AVIF sequences through libavif, which gives each frame its own duration.
    case ImageType::avif:
      return decode_avif_sequence_within(bytes, max_bytes, cancel);
    default:
      return layer_frames(*source, max_bytes, cancel);
  }
}

}  // namespace qm
