/*
 * Draws the GIF's frames onto a single canvas and stores a full copy after each one, with its
 * delay in milliseconds. The frame count is checked against the limits before the canvas is
 * allocated, and again before each copy is stored. A failure part way returns an error, and the
 * frames gathered so far are dropped.
 */
#include "engine/image/gif/gif_decode.h"

#include <string>
#include <vector>

#include "base/frame_cap.h"
#include "base/work_clock.h"
#include "imagesource/gif_reader.h"
#include "imagesource/image_source.h"

namespace qm {

namespace {

CoreError gif_failure(std::string_view text) {
  return core_error(ErrorCode::engine_failed, "gif: " + std::string(text));
}

}  // namespace

// Delays of 0 or 1 hundredths of a second become 100 ms; 2 gives 20 ms.
uint32_t gif_delay_ms(int delay_cs) { return delay_cs <= 1 ? 100 : static_cast<uint32_t>(delay_cs) * 10; }

Expected<Animation> decode_gif(std::string_view bytes, const GifDecodeLimits& limits) {
  const WorkClock clock(TimedWork::decode);
  std::string error;
  auto reader = GifReader::open(bytes, &error);
  if (!reader) return gif_failure(error);
  Animation animation;
  animation.width = reader->screen_width();
  animation.height = reader->screen_height();
  QM_TRY(check_dimensions(animation.width, animation.height));
  const uint64_t canvas_bytes = uint64_t{animation.width} * animation.height * 4;
  // Checked before the canvas exists: the blocks are walked (no pixels decoded) to count the
  // frames, each of which becomes a canvas.
  const auto listed = open_image_source(std::string(bytes), ImageType::gif);
  // Other listing errors are let through: the count falls back to 1, and the check inside the loop
  // holds the limit as frames arrive.
  if (!listed && listed.error() == animation_too_many_frames()) return listed.error();
  const uint64_t frames = listed ? listed->frame_count() : 1;
  if (!animation_fits(animation.width, animation.height, frames, limits.max_canvas_bytes))
    return animation_too_large();
  std::vector<uint8_t> canvas(canvas_bytes, 0);  // transparent black
  for (;;) {
    switch (reader->draw_next(canvas, limits.max_frame_bytes)) {
      case GifReader::Next::image:
        if (!animation_fits(animation.width, animation.height, animation.frames.size() + 1,
                            limits.max_canvas_bytes))
          return animation_too_large();
        // The canvas is copied, not moved, because the next `draw_next` draws on it again.
        animation.frames.push_back(AnimationFrame{canvas, gif_delay_ms(reader->image().delay_cs)});
        continue;
      // This `break` leaves only the switch; the one after the switch ends the loop.
      case GifReader::Next::end:
        break;
      case GifReader::Next::failed:
      case GifReader::Next::cancelled:
        return gif_failure(reader->error());
    }
    break;
  }
  if (animation.frames.empty()) return core_error(ErrorCode::engine_failed, "GIF without frames");
  animation.loop_count = reader->loop_count();
  return animation;
}

}  // namespace qm
