#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/work_clock.h"
#include "engine/image/webp/webp_codec.h"

namespace qm {

namespace {

CoreError decode_failure(std::string message) {
  return core_error(ErrorCode::engine_failed, std::move(message));
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

}  // namespace

Expected<RgbaImage> decode_webp(std::string_view bytes) {
  const WorkClock clock(TimedWork::decode);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0, height = 0;
  // The size is checked before libwebp allocates the pixels.
  if (!WebPGetInfo(data, bytes.size(), &width, &height))
    return decode_failure("could not decode the WebP image");
  QM_TRY(check_dimensions(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
  uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &width, &height);
  if (!pixels) return decode_failure("could not decode the WebP image");
  RgbaImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.pixels = Bits8(pixels, pixels + size_t{image.width} * image.height * 4);
  WebPFree(pixels);
  QM_TRY(check_dimensions(image.width, image.height));
  return image;
}

Expected<Animation> decode_webp_animation(std::string_view bytes, uint64_t max_bytes) {
  const WorkClock clock(TimedWork::decode);
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return decode_failure("libwebp: decoder options");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  // libwebp allocates its canvases as the decoder is made: their size is checked first.
  {
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
    if (!demux) return decode_failure("could not decode the animated WebP");
    const uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    QM_TRY(check_dimensions(width, height));
    // Every frame becomes a canvas: the whole count is checked before any is made.
    const uint32_t frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    if (!animation_fits(width, height, std::max<uint32_t>(frames, 1), max_bytes))
      return animation_too_large();
  }
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return decode_failure("could not decode the animated WebP");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return decode_failure("could not decode the animated WebP");
  QM_TRY(check_dimensions(info.canvas_width, info.canvas_height));

  Animation animation;
  animation.width = info.canvas_width;
  animation.height = info.canvas_height;
  animation.loop_count = info.loop_count;
  const uint64_t canvas = uint64_t{info.canvas_width} * info.canvas_height * 4;
  int previous = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    // Counted frame by frame, this frame included, before its canvas is copied.
    if (!animation_fits(info.canvas_width, info.canvas_height, animation.frames.size() + 1, max_bytes)) return animation_too_large();
    uint8_t* pixels = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp) || !pixels)
      return decode_failure("corrupt animated WebP frame");
    AnimationFrame frame;
    frame.delay_ms = static_cast<uint32_t>(std::max(0, timestamp - previous));
    previous = timestamp;
    frame.pixels.assign(pixels, pixels + canvas);
    animation.frames.push_back(std::move(frame));
  }
  if (animation.frames.empty()) return decode_failure("animated WebP without frames");
  return animation;
}

}  // namespace qm
