/*
 * Turns WebP bytes into 8-bit RGBA, as one still picture or as a list of full-canvas animation
 * frames. Both decoders read the dimensions and check them before libwebp allocates pixel memory,
 * then check again what libwebp reports afterwards. The animated path first asks a demuxer for the
 * canvas size and frame count, and then lets the animation decoder compose the frames one after
 * another. Pixels are copied out of libwebp's buffers, so the results do not depend on its objects
 * or on the input bytes.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/work_clock.h"
#include "engine/image/webp/webp_codec.h"
#include "imagesource/libwebp_glue.h"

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
  WebPDecoderConfig config;
  // Initialisation fails when the libwebp headers and the linked library have incompatible ABIs.
  if (!WebPInitDecoderConfig(&config))
    return imgsrc::libwebp_failure(ErrorCode::engine_failed, VP8_STATUS_INVALID_PARAM);
  // The size is checked before libwebp allocates the pixels.
  VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return imgsrc::libwebp_failure(ErrorCode::engine_failed, status);
  QM_TRY(check_dimensions(static_cast<uint32_t>(config.input.width),
                          static_cast<uint32_t>(config.input.height)));
  config.output.colorspace = MODE_RGBA;
  status = WebPDecode(data, bytes.size(), &config);
  // Set up before the status is tested, so the output buffer is released on the failure return as
  // well as on the later ones.
  struct Free {
    WebPDecBuffer& buffer;
    ~Free() { WebPFreeDecBuffer(&buffer); }
  } free_output{config.output};
  if (status != VP8_STATUS_OK) return imgsrc::libwebp_failure(ErrorCode::engine_failed, status);
  const WebPRGBABuffer& rgba = config.output.u.RGBA;
  RgbaImage image;
  image.width = static_cast<uint32_t>(config.output.width);
  image.height = static_cast<uint32_t>(config.output.height);
  QM_TRY(check_dimensions(image.width, image.height));
  const size_t row = size_t{image.width} * 4;
  Bits8 pixels(row * image.height);
  // Rows are copied one at a time because libwebp's stride may exceed the packed row: a picture
  // 100 pixels wide needs 400 bytes a row here, whatever the stride is.
  for (uint32_t y = 0; y < image.height; ++y)
    std::memcpy(pixels.data() + row * y, rgba.rgba + size_t(rgba.stride) * y, row);
  image.pixels = std::move(pixels);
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
    // The demuxer lives only in this block and is gone before the decoder makes its canvases.
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
    if (!demux) return imgsrc::libwebp_failure(ErrorCode::engine_failed, imgsrc::webp_status(bytes));
    const uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    QM_TRY(check_dimensions(width, height));
    // Every frame becomes a canvas: the whole count is checked before any is made.
    const uint32_t frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    // A frame count of zero is budgeted as one canvas.
    if (!animation_fits(width, height, std::max<uint32_t>(frames, 1), max_bytes))
      return animation_too_large();
  }
  // The decoder reads from `bytes` without copying them, so they must stay valid until it is
  // destroyed.
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return imgsrc::libwebp_failure(ErrorCode::engine_failed, imgsrc::webp_status(bytes));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return decode_failure("could not decode the animated WebP");
  QM_TRY(check_dimensions(info.canvas_width, info.canvas_height));

  Animation animation;
  animation.width = info.canvas_width;
  animation.height = info.canvas_height;
  animation.loop_count = info.loop_count;
  // Widened to 64 bits before multiplying. A canvas of 1000 by 500 takes 2,000,000 bytes a frame.
  const uint64_t canvas = uint64_t{info.canvas_width} * info.canvas_height * 4;
  int previous = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    // Counted frame by frame, this frame included, before its canvas is copied.
    if (!animation_fits(info.canvas_width, info.canvas_height, animation.frames.size() + 1, max_bytes)) return animation_too_large();
    uint8_t* pixels = nullptr;
    int timestamp = 0;
    // `pixels` points into a buffer the decoder owns and reuses for the next frame, which is why
    // the frame is copied below.
    if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp) || !pixels)
      return imgsrc::libwebp_failure(ErrorCode::engine_failed, imgsrc::webp_status(bytes));
    AnimationFrame frame;
    // The timestamp marks the end of a frame, so a delay is the difference from the one before:
    // ends at 100 and 250 ms give delays of 100 and 150 ms. A timestamp that goes backwards gives
    // 0 and not a huge unsigned value.
    frame.delay_ms = static_cast<uint32_t>(std::max(0, timestamp - previous));
    previous = timestamp;
    frame.pixels.assign(pixels, pixels + canvas);
    animation.frames.push_back(std::move(frame));
  }
  // A file that parses but yields no frame is a failure, so a successful result has at least one
  // frame.
  if (animation.frames.empty()) return decode_failure("animated WebP without frames");
  return animation;
}

}  // namespace qm
