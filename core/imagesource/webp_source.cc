// WebP through libwebp's demuxer: canvas size, feature flags, frames and the EXIF chunk.
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "base/frame_cap.h"
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"
#include "imagesource/exif.h"
#include "imagesource/libwebp_glue.h"

namespace qm::imgsrc {

namespace {

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

}  // namespace

bool sniff_webp(std::string_view b) { return has_magic(b, ImageType::webp); }

// Walks the demuxer's frames without decoding pixels. Size, colour model and orientation are
// shared by the whole file, so they are gathered once in `canvas` and copied into each frame's
// entry.
Expected<SourceInfo> read_webp_info(std::string_view b, const SourceLimits& limits) {
  WebPData data{reinterpret_cast<const uint8_t*>(b.data()), b.size()};
  // The demuxer refers to the caller's bytes and does not copy them, so `b` must stay valid while
  // it is in use.
  std::unique_ptr<WebPDemuxer, DemuxDeleter> dmux(WebPDemux(&data));
  if (!dmux) return libwebp_failure(ErrorCode::unsupported, webp_status(b));
  const uint32_t width = WebPDemuxGetI(dmux.get(), WEBP_FF_CANVAS_WIDTH);
  const uint32_t height = WebPDemuxGetI(dmux.get(), WEBP_FF_CANVAS_HEIGHT);
  const uint32_t flags = WebPDemuxGetI(dmux.get(), WEBP_FF_FORMAT_FLAGS);
  const uint32_t count = WebPDemuxGetI(dmux.get(), WEBP_FF_FRAME_COUNT);
  // Size and frame count are checked before the list is built, so a file over the limits is
  // refused early.
  QM_TRY(check_frame_size("webp", width, height, limits));
  if (count > limits.max_frames) return animation_too_many_frames(limits.max_frames);

  FrameProperties canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.color_model = "RGB";
  WebPChunkIterator chunk;
  // Chunk and frame numbers in the demuxer start at 1. Without an EXIF chunk, or an orientation in
  // it, the default orientation stays.
  if (WebPDemuxGetChunk(dmux.get(), "EXIF", 1, &chunk)) {
    const std::string_view exif(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    if (auto o = exif_payload_orientation(exif)) canvas.orientation = *o;
    WebPDemuxReleaseChunkIterator(&chunk);
  }

  SourceInfo info;
  info.type = ImageType::webp;
  WebPIterator iter;
  if (WebPDemuxGetFrame(dmux.get(), 1, &iter)) {
    do {
      // A frame may cover just part of the canvas, but decoding returns the composited canvas, so
      // the canvas size is what gets reported.
      FrameProperties p = canvas;
      // The file-wide flag marks every frame as having alpha, even one whose own data is opaque.
      p.has_alpha = iter.has_alpha != 0 || (flags & ALPHA_FLAG) != 0;
      info.frames.push_back(FrameInfo{std::move(p), GainMapKind::none});
    } while (WebPDemuxNextFrame(&iter));
    WebPDemuxReleaseIterator(&iter);
  }
  if (info.frames.empty()) return reader_error("webp", "no image in the file");
  return info;
}

// Keeps nothing between calls: each one opens the file again and composites from the first frame
// up to `index`.
Expected<DecodedFrame> decode_webp_frame(std::string_view b, size_t index, const FrameProperties&,
                                   const SourceLimits& limits) {
  WebPData data{reinterpret_cast<const uint8_t*>(b.data()), b.size()};
  std::unique_ptr<WebPDemuxer, DemuxDeleter> dmux(WebPDemux(&data));
  if (!dmux) return libwebp_failure(ErrorCode::engine_failed, webp_status(b));
  const uint32_t width = WebPDemuxGetI(dmux.get(), WEBP_FF_CANVAS_WIDTH);
  const uint32_t height = WebPDemuxGetI(dmux.get(), WEBP_FF_CANVAS_HEIGHT);
  // `index` counts from 0, so a file of three frames accepts 0 to 2.
  if (index >= WebPDemuxGetI(dmux.get(), WEBP_FF_FRAME_COUNT)) return reader_error("webp", "no such frame");
  DecodedFrame frame;
  QM_TRY(prepare_frame("webp", width, height, false, limits, frame));
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(dmux.get(), "ICCP", 1, &chunk)) {
    // Copied, because the chunk's bytes belong to the input and the frame may outlive it.
    frame.icc = std::string(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }

  // The animation decoder composites every frame onto the canvas (still pictures are one frame);
  // MODE_RGBA gives straight alpha.
  WebPAnimDecoderOptions options;
  // Fails when the libwebp headers and the linked library have incompatible versions.
  if (!WebPAnimDecoderOptionsInit(&options)) return decode_error("webp", "decoder set-up failed");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> dec(WebPAnimDecoderNew(&data, &options));
  if (!dec) return libwebp_failure(ErrorCode::engine_failed, webp_status(b));
  uint8_t* pixels = nullptr;
  int timestamp = 0;
  // A frame may build on the canvas left by earlier ones, so none can be skipped: index 2 decodes
  // frames 0, 1 and 2. Cancellation is noticed between frames.
  for (size_t i = 0; i <= index; ++i) {
    if (is_cancelled(limits)) return cancelled_error();
    if (!WebPAnimDecoderGetNext(dec.get(), &pixels, &timestamp))
      return libwebp_failure(ErrorCode::engine_failed, webp_status(b));
  }
  // `pixels` points into a buffer owned by the decoder, so it is copied out before `dec` is
  // destroyed. The loop has run at least once by now, so the pointer is set.
  std::memcpy(frame.pixels8.data(), pixels, frame.pixels8.size());
  return frame;
}

}  // namespace qm::imgsrc
