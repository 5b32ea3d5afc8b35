/*
 * Encodes RGBA pixels to WebP, as a still or as an animation. Both encoders turn the settings into
 * a validated libwebp configuration, import the pixels into a WebPPicture and collect the output
 * in a string. The still encoder polls the cancel test from inside libwebp through the progress
 * hook, while the animated one asks between frames. Pictures and output buffers belong to
 * libwebp's allocator and have to be released on every way out.
 */
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/lossy_utf8.h"
#include "base/work_clock.h"
#include "engine/image/webp/webp_codec.h"

namespace qm {

namespace {

CoreError encode_failure(std::string message) {
  return core_error(ErrorCode::engine_failed, std::move(message));
}

struct AnimEncoderDeleter {
  void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};

// The encoder's own text of its last failure.
std::string webp_anim_error(WebPAnimEncoder* encoder) {
  const char* text = WebPAnimEncoderGetError(encoder);
  // The encoder may have no message, so a fixed text keeps the error from being empty.
  if (!text || !*text) return "libwebp animation error";
  return lossy_utf8(std::string_view(text));
}

}  // namespace

// Out-of-range settings are clamped and not refused. The preset comes before the field
// assignments, as it writes into the same configuration, and validation comes last to cover them
// all.
Expected<WebPConfig> make_webp_config(const WebPEncodeSettings& settings) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return encode_failure("libwebp: bad config");
  if (settings.lossless) {
    const int level = std::clamp(static_cast<int>(settings.value), 0, 9);
    if (!WebPConfigLosslessPreset(&config, level)) return encode_failure("libwebp: bad lossless preset");
    // Keeps the colour values under fully transparent pixels, which libwebp may otherwise change
    // to compress better.
    config.exact = 1;
  } else {
    // NaN has to be caught first because std::clamp would pass it through.
    const float q = std::isnan(settings.value) ? 0.0f : std::clamp(settings.value, 0.0f, 100.0f);
    config.quality = q;
    config.method = std::clamp(settings.method, 0, 6);
    config.use_sharp_yuv = 1;
    // Transparency follows the colour quality, rounded to a whole number: 74.6 gives 75.
    config.alpha_quality = std::clamp(static_cast<int>(std::round(q)), 0, 100);
    config.alpha_filtering = 2;
  }
  // Keeps libwebp from starting threads of its own for an encode.
  config.thread_level = 0;
  if (!WebPValidateConfig(&config)) return encode_failure("libwebp: invalid config");
  return config;
}

Expected<WebPPicture> encode_webp_picture(uint32_t width, uint32_t height, const uint8_t* rgba,
                                          bool use_argb) {
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return encode_failure("libwebp: picture");
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  // Set before the import, which reads it to decide whether to fill the ARGB or the YUV planes.
  picture.use_argb = use_argb ? 1 : 0;
  if (!WebPPictureImportRGBA(&picture, rgba, static_cast<int>(width * 4))) {
    WebPPictureFree(&picture);
    return encode_failure("libwebp: out of memory");
  }
  // The struct is copied with its pointers, so the buffers now belong to the returned picture and
  // must be freed once, through it.
  return picture;
}

// A null user pointer or an empty cancel test lets the encode go on.
int webp_progress_hook(int, const WebPPicture* picture) {
  const auto* cancel = static_cast<const CancelTest*>(picture->user_data);
  return cancel && *cancel && (*cancel)() ? 0 : 1;
}

std::string_view webp_encoding_error_name(int error) {
  switch (error) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    // Codes without a case of their own share this name.
    default: return "VP8_ENC_ERROR_LAST";
  }
}

StopOr<std::string> encode_webp_still(const RgbaImage& image, const WebPEncodeSettings& settings,
                                      const CancelTest& cancel) {
  const WorkClock clock(TimedWork::encode);
  auto config = make_webp_config(settings);
  if (!config.ok()) return Stop::fail(std::move(config).error());
  // Declared outside the branch so the narrowed pixels live until the import has copied them;
  // `rgba` only points at them.
  std::vector<uint8_t> narrowed;
  const uint8_t* rgba = nullptr;
  if (const Bits8* px = image.bits8()) {
    rgba = px->data();
  } else {
    narrowed = pixels_to_8bit(image);
    rgba = narrowed.data();
  }
  // An ARGB picture for lossy encodes too: libwebp converts it to YUV itself, with sharp YUV.
  auto picture = encode_webp_picture(image.width, image.height, rgba, true);
  if (!picture.ok()) return Stop::fail(std::move(picture).error());
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // Covers both the success return and the failures below. It is declared after the picture and
  // the writer it refers to, and so runs before either is destroyed.
  struct Release {
    WebPPicture& picture;
    WebPMemoryWriter& writer;
    ~Release() {
      WebPMemoryWriterClear(&writer);
      WebPPictureFree(&picture);
    }
  } release{*picture, writer};
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = &writer;
  picture->progress_hook = webp_progress_hook;
  // The field is a plain void pointer, hence the cast; the hook only reads the test. `cancel`
  // outlives its use, because WebPEncode returns before this function does.
  picture->user_data = const_cast<CancelTest*>(&cancel);
  if (!WebPEncode(&*config, &*picture)) {
    // An abort through the hook looks like any other failed encode, so the test is asked again to
    // tell the two apart. This relies on a cancel test that stays true once it has answered true.
    if (cancel && cancel()) return Stop::cancel();
    return Stop::fail(encode_failure("libwebp encode failed: " +
                              std::string(webp_encoding_error_name(picture->error_code))));
  }
  // A writer that received nothing has a null buffer, which must not reach the string constructor.
  if (!writer.mem) return std::string();
  return std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
}

StopOr<std::string> encode_webp_animation(const Animation& animation,
                                          const WebPEncodeSettings& settings,
                                          const CancelTest& cancel) {
  const WorkClock clock(TimedWork::encode);
  auto config = make_webp_config(settings);
  if (!config.ok()) return Stop::fail(std::move(config).error());
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) return Stop::fail(encode_failure("libwebp: animation options"));
  options.anim_params.loop_count = static_cast<int>(animation.loop_count);
  options.minimize_size = 0;
  options.allow_mixed = 0;
  std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> encoder(WebPAnimEncoderNew(
      static_cast<int>(animation.width), static_cast<int>(animation.height), &options));
  if (!encoder) return Stop::fail(encode_failure("libwebp: animation encoder"));

  const size_t canvas = size_t{animation.width} * animation.height * 4;
  int timestamp = 0;
  for (const AnimationFrame& frame : animation.frames) {
    if (cancel && cancel()) return Stop::cancel();
    // The import takes no buffer length, so a short frame would be read past its end.
    if (frame.pixels.size() != canvas) return Stop::fail(encode_failure("libwebp: frame of the wrong size"));
    auto picture = encode_webp_picture(animation.width, animation.height, frame.pixels.data(),
                                       settings.lossless);
    if (!picture.ok()) return Stop::fail(std::move(picture).error());
    const int added = WebPAnimEncoderAdd(encoder.get(), &*picture, timestamp, &*config);
    // Freed before the result is tested, so a refused frame does not leak its picture. The encoder
    // has taken its own copy of the pixels by then.
    WebPPictureFree(&*picture);
    if (!added) return Stop::fail(encode_failure(webp_anim_error(encoder.get())));
    // Each frame is added with its start time. Delays of 5 and 40 ms give starts at 0 and 10 and
    // an end at 50.
    timestamp += static_cast<int>(std::max<uint32_t>(frame.delay_ms, 10));
  }
  // The null frame ends the input, and its timestamp gives the last frame its duration.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr))
    return Stop::fail(encode_failure(webp_anim_error(encoder.get())));
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder.get(), &data)) {
    WebPDataClear(&data);
    return Stop::fail(encode_failure(webp_anim_error(encoder.get())));
  }
  // The assembled file is in memory owned by libwebp, so it is copied out before being cleared.
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return out;
}

}  // namespace qm
