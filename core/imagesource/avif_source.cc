// AVIF through libavif: parsed with pixel, dimension and frame limits, nothing decoded. The gain
// map comes from our own reader of the item metadata.
#include <avif/avif.h>

#include <algorithm>
#include <memory>

#include "base/frame_cap.h"
#include "imagesource/avif_glue.h"
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"
#include "imagesource/isobmff.h"

namespace qm::imgsrc {

namespace {

// libavif refuses (as "not implemented") any size limit above its own default of 16384².
uint32_t size_limit(const SourceLimits& limits) {
  // Clamping in 64 bits before the cast keeps a max_pixels of 2^32 from wrapping to 0: it becomes
  // 268435456. The floor of 1 matters because libavif refuses a limit of 0 as well.
  return static_cast<uint32_t>(std::clamp<uint64_t>(limits.max_pixels, 1, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
}

}  // namespace

// Any brand "avif" or "avis" in the ftyp box.
bool sniff_avif(std::string_view b) {
  return ftyp_has_any_brand(b, format_signature(ImageType::avif).any_brands);
}

Expected<SourceInfo> read_avif_info(std::string_view b, const SourceLimits& limits) {
  AvifDecoderPtr decoder(avifDecoderCreate());
  if (!decoder) return reader_error("avif", "out of memory");
  decoder->imageSizeLimit = size_limit(limits);
  decoder->imageCountLimit = limits.max_frames;
  decoder->strictFlags = AVIF_STRICT_DISABLED;  // accept files that other readers accept
  decoder->ignoreXMP = AVIF_TRUE;
  // libavif reads straight from these bytes without copying them, so `b` must outlive the decoder.
  avifResult res =
      avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size());
  if (res == AVIF_RESULT_OK) res = avifDecoderParse(decoder.get());
  // libavif refuses a sequence over imageCountLimit as a parse failure naming the limit.
  if (res == AVIF_RESULT_BMFF_PARSE_FAILED &&
      std::string_view(decoder->diag.error).find("imageCountLimit") != std::string_view::npos)
    return animation_too_many_frames(limits.max_frames);
  if (res != AVIF_RESULT_OK) return reader_error("avif", avifResultToString(res));

  const avifImage* image = decoder->image;
  // The clamped limit given to libavif can differ from the caller's, so the size is checked again
  // against the real limits.
  QM_TRY(check_frame_size("avif", image->width, image->height, limits));
  FrameProperties p;
  p.width = image->width;
  p.height = image->height;
  p.depth = image->depth;
  p.has_alpha = decoder->alphaPresent != 0;
  p.color_model = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400 ? "Gray" : "RGB";
  const HeifMeta meta = read_heif_meta(b);
  {
    const bool rotated = (image->transformFlags & AVIF_TRANSFORM_IROT) != 0;
    const bool mirrored = (image->transformFlags & AVIF_TRANSFORM_IMIR) != 0;
    // Left empty without a mirror, because mode 0 is itself a valid mirror axis.
    std::optional<unsigned> mirror;
    if (mirrored) mirror = image->imir.mode;
    p.orientation = orientation_from_transforms(rotated ? image->irot.angle : 0, mirror);
  }
  const int count = std::max(decoder->imageCount, 1);
  // Also covers a max_frames of 0, which libavif takes as no limit.
  if (static_cast<uint64_t>(count) > limits.max_frames) return animation_too_many_frames(limits.max_frames);
  SourceInfo info;
  info.type = ImageType::avif;
  // Each frame gets the properties parsed from the header, as no frame has been decoded. The count
  // is at least 1, so frames[0] exists for the gain map.
  info.frames.assign(static_cast<size_t>(count), FrameInfo{p, GainMapKind::none});
  info.frames[0].gain_map = meta.gain_map;
  return info;
}

// Parses the bytes afresh, sizes the output from the header, then decodes the one frame asked for.
// libavif does not apply rotation or mirroring, so the pixels stay as stored and the orientation
// from read_avif_info still has to be applied.
Expected<DecodedFrame> decode_avif_frame(std::string_view b, size_t index, const FrameProperties&,
                                   const SourceLimits& limits) {
  AvifDecoderPtr decoder(avifDecoderCreate());
  if (!decoder) return reader_error("avif", "out of memory");
  decoder->imageSizeLimit = size_limit(limits);
  decoder->imageCountLimit = limits.max_frames;
  decoder->strictFlags = AVIF_STRICT_DISABLED;
  decoder->maxThreads = 1;
  avifResult res =
      avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size());
  if (res == AVIF_RESULT_OK) res = avifDecoderParse(decoder.get());
  if (res != AVIF_RESULT_OK) return decode_error("avif", avifResultToString(res));
  // Must come after the parse, which sets imageCount, and before the index is narrowed to 32 bits
  // below.
  if (index >= static_cast<size_t>(std::max(decoder->imageCount, 1)))
    return reader_error("avif", "no such frame");
  const avifImage* header = decoder->image;
  // 10- and 12-bit images go to 16-bit samples, so no precision is lost.
  const bool sixteen = header->depth > 8;
  DecodedFrame frame;
  // Runs before the pixel decode, so a frame over the caps is refused without paying for it.
  QM_TRY(prepare_frame("avif", header->width, header->height, sixteen, limits, frame));
  res = avifDecoderNthImage(decoder.get(), static_cast<uint32_t>(index));
  if (res != AVIF_RESULT_OK) return decode_error("avif", avifResultToString(res));
  avifImage* image = decoder->image;
  // The buffer was sized from the header, while avif_to_rgba writes by the decoded image's own
  // width and height; a larger frame would run past the buffer's end.
  if (image->width != frame.width || image->height != frame.height)
    return decode_error("avif", "the frame size differs from the header");

  res = avif_to_rgba(image, sixteen,
                     sixteen ? static_cast<void*>(frame.pixels16.data()) : frame.pixels8.data());
  if (res != AVIF_RESULT_OK) return decode_error("avif", avifResultToString(res));
  frame.grey = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  // Copied because the profile's bytes belong to the decoder's image and go away with it on
  // return.
  if (image->icc.size) frame.icc = std::string(reinterpret_cast<const char*>(image->icc.data), image->icc.size);
  return frame;
}

}  // namespace qm::imgsrc
