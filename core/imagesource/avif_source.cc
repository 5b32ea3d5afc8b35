// AVIF through libavif: parsed with pixel, dimension and frame limits, nothing decoded. The gain
// map comes from our own reader of the item metadata.
#include <avif/avif.h>

#include <algorithm>
#include <memory>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/isobmff.h"

namespace qm::imgsrc {

namespace {

struct DecoderDeleter {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

}  // namespace

// Any brand "avif" or "avis" in the ftyp box.
bool sniff_avif(std::string_view b) {
  ByteReader r(b);
  if (!r.starts_with_at(4, "ftyp") || r.size() < 12) return false;
  const uint64_t box_end = std::clamp<uint64_t>(*r.be32(0), 16, r.size());
  auto brand_is_avif = [](std::string_view x) { return x == "avif" || x == "avis"; };
  if (brand_is_avif(*r.bytes(8, 4))) return true;
  for (uint64_t off = 16; off + 4 <= box_end; off += 4)
    if (brand_is_avif(*r.bytes(off, 4))) return true;
  return false;
}

Expected<SourceInfo> read_avif_info(std::string_view b, const SourceLimits& limits) {
  std::unique_ptr<avifDecoder, DecoderDeleter> decoder(avifDecoderCreate());
  if (!decoder) return reader_error("avif", "out of memory");
  decoder->imageSizeLimit = static_cast<uint32_t>(std::min<uint64_t>(limits.max_pixels, UINT32_MAX));
  decoder->imageCountLimit = limits.max_frames;
  decoder->strictFlags = AVIF_STRICT_DISABLED;  // accept files that other readers accept
  decoder->ignoreXMP = AVIF_TRUE;
  avifResult res =
      avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size());
  if (res == AVIF_RESULT_OK) res = avifDecoderParse(decoder.get());
  if (res != AVIF_RESULT_OK) return reader_error("avif", avifResultToString(res));

  const avifImage* image = decoder->image;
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
    std::optional<unsigned> mirror;
    if (mirrored) mirror = image->imir.mode;
    p.orientation = orientation_from_transforms(rotated ? image->irot.angle : 0, mirror);
  }
  const int count = std::max(decoder->imageCount, 1);
  if (static_cast<uint64_t>(count) > limits.max_frames) return reader_error("avif", "too many frames");
  SourceInfo info;
  info.type = ImageType::avif;
  info.frames.assign(static_cast<size_t>(count), FrameInfo{p, GainMapKind::none});
  info.frames[0].gain_map = meta.gain_map;
  return info;
}

}  // namespace qm::imgsrc
