/*
 * Encodes RGBA pictures as AVIF and decodes stills and sequences through libavif. encode_avif
 * picks the pixel format, matrix and colour tags, converts RGB to YUV, attaches metadata and
 * boxes, then hands the image to run_avif_encoder, retrying with other settings on some failures.
 * The decoding side opens files with parsed_decoder and copies frames out with to_rgba; the image
 * count and the transform need parsing only. The state kept between calls is the flag in
 * avif_tuning, which a failed lossy encode can clear.
 */
#include "engine/image/avif/avif_codec.h"

#include <avif/avif.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "base/work_clock.h"
#include "imagesource/avif_glue.h"
#include "jobs/processor_share.h"

namespace qm {

namespace {

// dav1d's threads at most (fewer on a job's share of one) and libaom's: its bytes change with its
// thread count, so an encode comes out the same whatever the queue is doing.
constexpr unsigned kThreads = 2;

struct EncoderDeleter {
  void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct ImageDeleter {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};
using DecoderPtr = imgsrc::AvifDecoderPtr;

CoreError failure(std::string_view prefix, avifResult result) {
  return core_error(ErrorCode::engine_failed, std::string(prefix) + avif_result_text(result));
}


// A decoder over the bytes, parsed; the error names the failing step. Not `strict`: files that
// libavif's strict checks refuse but the image-source layer reads are accepted too.
Expected<DecoderPtr> parsed_decoder(std::string_view bytes, bool strict = true) {
  DecoderPtr decoder(avifDecoderCreate());
  if (!decoder) return core_error(ErrorCode::engine_failed, "libavif: decoder");
  if (!strict) decoder->strictFlags = AVIF_STRICT_DISABLED;
  decoder->maxThreads = int(processor_share(kThreads));
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  // libavif reads the caller's memory without copying it, so `bytes` must outlive the returned
  // decoder.
  avifResult res =
      avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (res != AVIF_RESULT_OK) return failure("libavif: ", res);
  res = avifDecoderParse(decoder.get());
  if (res != AVIF_RESULT_OK) return failure("libavif parse: ", res);
  return decoder;
}

// The decoded image as RGBA: 8-bit samples up to a depth of 8, else 16-bit.
Expected<RgbaImage> to_rgba(const avifImage* image) {
  // Comes before the buffer is sized from width and height, so a refused size costs no allocation.
  QM_TRY(check_dimensions(image->width, image->height));
  const bool sixteen = image->depth > 8;
  RgbaImage out;
  out.width = image->width;
  out.height = image->height;
  const size_t samples = size_t{image->width} * image->height * 4;
  void* pixels = nullptr;
  if (sixteen) {
    out.pixels = Bits16(samples, 0);
    pixels = std::get<Bits16>(out.pixels).data();
  } else {
    out.pixels = Bits8(samples, 0);
    pixels = std::get<Bits8>(out.pixels).data();
  }
  const avifResult res = imgsrc::avif_to_rgba(image, sixteen, pixels);
  if (res != AVIF_RESULT_OK) return failure("libavif YUV→RGB: ", res);
  out.grey = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  return out;
}

uint32_t frame_delay_ms(double seconds) {
  // Written as a negation so that NaN takes the default too, like zero and negative durations.
  if (!(seconds > 0)) return 100;
  const double ms = std::round(seconds * 1000.0);
  return ms >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                            : uint32_t(ms);
}

}  // namespace

// libavif 0.11 has no quality field: the quantizer range that a quality stands for.
uint32_t avif_quantizer(uint32_t quality) {
  // The scale runs backwards: quality 0 gives 63 and 100 gives 0. Quality 60 gives 40 * 63 / 100 =
  // 25.2, so 25, and 61 gives 24.57, also 25. Quality 99 still gives 1, so quantizer 0 is reached
  // only from 100 up.
  return uint32_t(std::lround((100 - std::min<uint32_t>(quality, 100)) * 63 / 100.0));
}

// Compares samples at their stored depth, so a 16-bit picture whose channels differ by one step is
// not grey, even if narrowing to 8 bits would make them equal. An image without pixels counts as
// grey.
bool every_pixel_grey(const RgbaImage& image) {
  auto grey = [](const auto& px) {
    for (size_t i = 0; i + 3 < px.size(); i += 4)
      if (px[i] != px[i + 1] || px[i] != px[i + 2]) return false;
    return true;
  };
  if (const Bits8* px = image.bits8()) return grey(*px);
  return grey(*image.bits16());
}

AvifTuning& avif_tuning() {
  static AvifTuning tuning;
  return tuning;
}

std::string avif_result_text(int result) {
  const char* text = avifResultToString(static_cast<avifResult>(result));
  if (text && *text) return text;
  return "avif error " + std::to_string(result);
}

Expected<std::string> run_avif_encoder(const avifImage* image, int32_t quality, int32_t speed,
                                       bool lossless, std::string_view tune, bool screen_content,
                                       AvifVariant variant) {
  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
  if (!encoder) return core_error(ErrorCode::engine_failed, "libavif: encoder");
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = int(kThreads);
  encoder->speed = speed;
  const int q = std::clamp(quality, 0, 100);
  const int alpha_q = lossless ? 100 : q;
  if (lossless) {
    // Equal minimum and maximum pin the quantizer, leaving the encoder no range to vary it in.
    encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  } else {
    encoder->minQuantizer = encoder->maxQuantizer = int(avif_quantizer(uint32_t(q)));
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = int(avif_quantizer(uint32_t(alpha_q)));
    // Copied because a string_view need not end in NUL, as the C call requires; anything from an
    // embedded NUL on is dropped.
    const std::string value(tune.substr(0, tune.find('\0')));
    // No result is looked at here: a tune that the encoder refuses shows up as a failed
    // avifEncoderWrite, which encode_avif's fallback goes by.
    avifEncoderSetCodecSpecificOption(encoder.get(), "tune", value.c_str());
    if (variant == AvifVariant::chroma_delta_q) {
      avifEncoderSetCodecSpecificOption(encoder.get(), "enable-chroma-deltaq", "1");
    } else if (variant == AvifVariant::matrices) {
      avifEncoderSetCodecSpecificOption(encoder.get(), "enable-qm", "1");
      avifEncoderSetCodecSpecificOption(encoder.get(), "qm-min", "12");
      avifEncoderSetCodecSpecificOption(encoder.get(), "qm-max", "12");
    }
  }
  if (screen_content) avifEncoderSetCodecSpecificOption(encoder.get(), "tune-content", "screen");
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult res = avifEncoderWrite(encoder.get(), image, &output);
  if (res != AVIF_RESULT_OK) {
    // libavif allocates this buffer, so both paths have to free it with its own function; on
    // success the bytes are copied out first.
    avifRWDataFree(&output);
    return failure("libavif encode: ", res);
  }
  std::string bytes(reinterpret_cast<const char*>(output.data), output.size);
  avifRWDataFree(&output);
  return bytes;
}

Expected<std::string> encode_avif(const RgbaImage& image, const AvifSettings& settings,
                                  const KeptMetadata& metadata, AvifTuning& tuning,
                                  const AvifTransform* transform) {
  const WorkClock clock(TimedWork::encode);
  const bool lossy = settings.quality < 100;
  const bool grey = every_pixel_grey(image);
  const uint32_t depth = settings.high_depth ? 10 : 8;
  // Colour is full chroma unless asked otherwise, photos included: at the same SSIMULACRA 2 score
  // 4:4:4 mostly takes fewer bytes than 4:2:0 (bench/image_bench settings section), the metric
  // punishing subsampled chroma more than the bytes it saves.
  const avifPixelFormat format = !lossy               ? AVIF_PIXEL_FORMAT_YUV444
                                 : grey               ? AVIF_PIXEL_FORMAT_YUV400
                                 : settings.subsampled ? AVIF_PIXEL_FORMAT_YUV420
                                                      : AVIF_PIXEL_FORMAT_YUV444;
  std::unique_ptr<avifImage, ImageDeleter> avif(avifImageCreate(image.width, image.height, depth, format));
  if (!avif) return core_error(ErrorCode::engine_failed, "libavif: out of memory");
  avif->yuvRange = AVIF_RANGE_FULL;
  // Identity keeps the R, G and B samples as the three planes, so no colour conversion rounds
  // them. It needs full-size planes, which is why a lossless encode is 4:4:4 even for a grey
  // picture.
  avif->matrixCoefficients = lossy ? AVIF_MATRIX_COEFFICIENTS_BT601 : AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  // A picture without a profile is sRGB; a profile, when written, says it all.
  const AvifColour colour = transform && transform->colour ? *transform->colour : AvifColour{};
  // Without a profile the tags are the transform's colour or the default 1 and 13. A transform's
  // colour is written even beside a profile; a profile without one gets unspecified tags, so that
  // the two cannot contradict each other.
  const bool described = !metadata.icc || (transform && transform->colour);
  avif->colorPrimaries =
      described ? avifColorPrimaries(colour.primaries) : avifColorPrimaries(AVIF_COLOR_PRIMARIES_UNSPECIFIED);
  avif->transferCharacteristics =
      described ? avifTransferCharacteristics(colour.transfer)
                : avifTransferCharacteristics(AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED);

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, avif.get());
  // `rgb` only borrows its pixels, so whichever vector is filled must live until the conversion,
  // including its retry, is over.
  std::vector<uint16_t> wide;
  std::vector<uint8_t> narrow;
  if (settings.high_depth) {
    wide = to_rgba16(image);
    rgb.depth = 16;
    rgb.pixels = reinterpret_cast<uint8_t*>(wide.data());
    rgb.rowBytes = image.width * 8;
  } else {
    narrow = pixels_to_8bit(image);
    rgb.depth = 8;
    rgb.pixels = narrow.data();
    rgb.rowBytes = image.width * 4;
  }
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.chromaDownsampling = AVIF_CHROMA_DOWNSAMPLING_SHARP_YUV;
  // An opaque picture gets no alpha plane, which saves its bytes.
  rgb.ignoreAlpha = has_translucent_pixel(image) ? AVIF_FALSE : AVIF_TRUE;
  avifResult res = avifImageRGBToYUV(avif.get(), &rgb);
  if (res != AVIF_RESULT_OK) {
    // Builds without libsharpyuv refuse sharp YUV.
    rgb.chromaDownsampling = AVIF_CHROMA_DOWNSAMPLING_AUTOMATIC;
    res = avifImageRGBToYUV(avif.get(), &rgb);
    if (res != AVIF_RESULT_OK) return failure("libavif RGB→YUV: ", res);
  }
  auto data = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  if (metadata.icc) avifImageSetProfileICC(avif.get(), data(*metadata.icc), metadata.icc->size());
  if (metadata.exif) avifImageSetMetadataExif(avif.get(), data(*metadata.exif), metadata.exif->size());
  if (metadata.xmp) avifImageSetMetadataXMP(avif.get(), data(*metadata.xmp), metadata.xmp->size());
  if (transform) {
    // Has to follow avifImageSetMetadataExif, which may set these flags from the EXIF orientation.
    // Both are cleared first, so a transform without a box also removes what EXIF set.
    avif->transformFlags &= ~avifTransformFlags(AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR);
    if (transform->rotation) {
      avif->transformFlags |= AVIF_TRANSFORM_IROT;
      avif->irot.angle = *transform->rotation;
    }
    if (transform->mirror) {
      avif->transformFlags |= AVIF_TRANSFORM_IMIR;
      avif->imir.mode = *transform->mirror;
    }
  }

  const auto quality = int32_t(std::min<uint32_t>(settings.quality, 100));
  const auto speed = int32_t(settings.speed);
  // Lossless uses no tune. Lossy tries "iq" while the flag is set; a failure clears the flag and
  // repeats the encode with "ssim". When both fail, the error of the first is returned.
  auto encode = [&](bool screen) -> Expected<std::string> {
    if (!lossy) return run_avif_encoder(avif.get(), quality, speed, true, "", screen);
    if (!tuning.try_iq.load(std::memory_order_relaxed))
      return run_avif_encoder(avif.get(), quality, speed, false, "ssim", screen, settings.variant);
    auto first = run_avif_encoder(avif.get(), quality, speed, false, "iq", screen, settings.variant);
    if (first.ok()) return first;
    tuning.try_iq.store(false, std::memory_order_relaxed);
    auto second = run_avif_encoder(avif.get(), quality, speed, false, "ssim", screen, settings.variant);
    if (second.ok()) return second;
    return first;
  };
  if (settings.screen_content) {
    // An encoder that refuses the screen-content tools still makes the plain file.
    auto screen = encode(true);
    if (screen.ok()) return screen;
  }
  // Reached for plain pictures and after a failed screen encode, whose error is dropped. For a
  // lossy encode that began with "iq" this is then the third attempt, and it uses "ssim" because
  // the flag is cleared by now.
  return encode(false);
}

Expected<RgbaImage> decode_avif(std::string_view bytes) {
  const WorkClock clock(TimedWork::decode);
  auto decoder = parsed_decoder(bytes);
  if (!decoder.ok()) return std::move(decoder).error();
  const avifResult res = avifDecoderNextImage(decoder->get());
  if (res != AVIF_RESULT_OK) return failure("libavif decode: ", res);
  // Copies the pixels out while `decoder`, which owns the image, is still alive.
  return to_rgba((*decoder)->image);
}

std::optional<uint32_t> avif_image_count(std::string_view bytes) {
  auto decoder = parsed_decoder(bytes);
  if (!decoder.ok()) return std::nullopt;
  // The count is a signed int in libavif; a negative one becomes 0 instead of wrapping to a huge
  // number.
  return uint32_t(std::max((*decoder)->imageCount, 0));
}

std::optional<AvifTransform> avif_transform(std::string_view bytes) {
  auto decoder = parsed_decoder(bytes);
  if (!decoder.ok()) return std::nullopt;
  // Parsing has already filled in the boxes and colour, so no frame needs decoding.
  const avifImage* image = (*decoder)->image;
  AvifTransform t;
  if (image->transformFlags & AVIF_TRANSFORM_IROT) t.rotation = image->irot.angle;
  if (image->transformFlags & AVIF_TRANSFORM_IMIR) t.mirror = image->imir.mode;
  const AvifColour colour{uint16_t(image->colorPrimaries), uint16_t(image->transferCharacteristics)};
  // Both fields must be unspecified: 2 and 2 is left out, as is the default 1 and 13, but 2 and 13
  // is kept as a colour.
  const bool unspecified = colour.primaries == AVIF_COLOR_PRIMARIES_UNSPECIFIED &&
                           colour.transfer == AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
  if (colour != AvifColour{} && !unspecified) t.colour = colour;
  if (!t.rotation && !t.mirror && !t.colour) return std::nullopt;
  return t;
}

StopOr<std::optional<Animation>> decode_avif_sequence(std::string_view bytes) {
  return decode_avif_sequence_within(bytes, kMaxAnimationBytes);
}

StopOr<std::optional<Animation>> decode_avif_sequence_within(std::string_view bytes,
                                                             uint64_t max_canvas_bytes,
                                                             const CancelTest& cancel) {
  const WorkClock clock(TimedWork::decode);
  // The animated road reaches here once the image-source layer (not strict) found the frames.
  auto decoder = parsed_decoder(bytes, false);
  // An empty optional is not an error: it says that there is no animation to read, while a frame
  // that fails later comes back as a Stop.
  if (!decoder.ok() || (*decoder)->imageCount <= 1) return std::optional<Animation>{};
  avifDecoder* d = decoder->get();
  // Every frame becomes a canvas: the whole count is checked before the first is decoded.
  if (!animation_fits(d->image->width, d->image->height, uint64_t(d->imageCount), max_canvas_bytes))
    return Stop::fail(animation_too_large());
  Animation animation;
  for (int i = 0; i < d->imageCount; ++i) {
    if (cancel && cancel()) return Stop::cancel();
    // Replaces the frame in `d->image`, so to_rgba has to copy each one before the next round.
    const avifResult res = avifDecoderNextImage(d);
    if (res != AVIF_RESULT_OK) return Stop::fail(failure("libavif decode: ", res));
    const avifImage* image = d->image;
    // The first decoded frame sets the canvas size; later ones must match it, as Animation has a
    // single width and height.
    if (i == 0) {
      if (auto fits = check_dimensions(image->width, image->height); !fits.ok())
        return Stop::fail(std::move(fits).error());
      animation.width = image->width;
      animation.height = image->height;
    } else if (image->width != animation.width || image->height != animation.height) {
      return Stop::fail(core_error(ErrorCode::engine_failed, "frames of different sizes"));
    }
    // Repeated with the decoded size, since the check before the loop relied on the size known
    // from parsing.
    if (!animation_fits(animation.width, animation.height, uint64_t(i) + 1, max_canvas_bytes))
      return Stop::fail(animation_too_large());
    auto rgba = to_rgba(image);
    if (!rgba.ok()) return Stop::fail(std::move(rgba).error());
    // Frames are stored as 8-bit samples: deeper ones are narrowed, 8-bit ones moved without a
    // copy.
    std::vector<uint8_t> pixels =
        rgba->sixteen_bit() ? pixels_to_8bit(*rgba) : std::move(std::get<Bits8>(rgba->pixels));
    animation.frames.push_back(AnimationFrame{std::move(pixels), frame_delay_ms(d->imageTiming.duration)});
  }
  return std::optional<Animation>{std::move(animation)};
}

}  // namespace qm
