#include "probe/image_probe.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "imagesource/header_size.h"
#include "imagesource/exif.h"
#include "imagesource/image_source.h"
#include "imagesource/isobmff.h"
#include "imagesource/jpeg_segments.h"
#include "probe/image_head.h"
#include "probe/magic.h"

namespace qm {

namespace {

constexpr size_t kGifReadLimit = 4194304;      // 4 MiB
constexpr size_t kSourceReadLimit = 16777216;  // 16 MiB, also the header-size re-read
constexpr uint64_t kAlphaScanMaxPixels = 16777216;

std::optional<ImageType> source_hint(FileFormat format) {
  switch (format) {
    case FileFormat::jpeg: return ImageType::jpeg;
    case FileFormat::png: return ImageType::png;
    case FileFormat::gif: return ImageType::gif;
    case FileFormat::webp: return ImageType::webp;
    case FileFormat::avif: return ImageType::avif;
    case FileFormat::heic: return ImageType::heic;
    case FileFormat::tiff: return ImageType::tiff;
    case FileFormat::bmp: return ImageType::bmp;
    case FileFormat::jxl: return ImageType::jxl;
    case FileFormat::raw: return ImageType::raw;
    case FileFormat::psd: return ImageType::psd;
    default: return std::nullopt;
  }
}

// Width and height from the file's own header: the head first, the file's first 16 MiB when the
// header runs past the head. Sizes beyond 32 bits count as missing.
// The first `limit` bytes of the file again; nullopt without a handle or on a failed read.
std::optional<std::string> reread(const CheckedFile* file, std::size_t limit) {
  if (!file) return std::nullopt;
  auto bytes = file->read_head(limit);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// A classic TIFF's first directory read where it lies (libtiff's layout for big uncompressed
// files puts it after the image data), handed to the header reader as a small file of its own.
HeaderSize tiff_directory_size(const CheckedFile* file, std::string_view head) {
  HeaderSize none;
  const auto header = imgsrc::tiff_header(head);
  if (!file || file->fd() < 0 || !header) return none;
  const bool big = header->big;
  const uint64_t at = header->first_ifd;
  unsigned char count_bytes[2];
  if (::pread(file->fd(), count_bytes, 2, static_cast<off_t>(at)) != 2) return none;
  const uint64_t count = big ? (count_bytes[0] << 8 | count_bytes[1]) : (count_bytes[1] << 8 | count_bytes[0]);
  std::string dir(2 + 12 * count, '\0');
  if (::pread(file->fd(), dir.data(), dir.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(dir.size()))
    return none;
  std::string small(imgsrc::tiff_byte_order_mark(big));
  small += big ? std::string("\0\0\0\x08", 4) : std::string("\x08\0\0\0", 4);
  return read_header_size(small + dir);
}

std::optional<PixelSize> header_size(const CheckedFile* file, std::string_view head) {
  HeaderSize hs = read_header_size(head);
  if (hs.status == HeaderSizeStatus::need_more && head.size() >= kProbeHeadLimit) {
    if (auto more = reread(file, kSourceReadLimit)) hs = read_header_size(*more);
  }
  if (hs.status == HeaderSizeStatus::need_more && imgsrc::tiff_header(head))
    hs = tiff_directory_size(file, head);
  if (hs.status != HeaderSizeStatus::found || hs.size.width > UINT32_MAX ||
      hs.size.height > UINT32_MAX)
    return std::nullopt;
  return hs.size;
}

// Whether a still PNG that can hold alpha (an alpha channel or tRNS) has a pixel below full
// opacity: screenshot tools and plotting libraries write RGBA files that are opaque throughout.
// None when the file lies beyond the re-read limit or does not decode within the limits.
std::optional<bool> png_translucent(const CheckedFile* file) {
  auto bytes = reread(file, kSourceReadLimit);
  if (!bytes || bytes->size() >= kSourceReadLimit) return std::nullopt;
  auto source = image_source_from_bytes(std::move(*bytes), ImageType::png);
  if (!source) return std::nullopt;
  SourceLimits limits;
  limits.max_pixels = kAlphaScanMaxPixels;
  auto frame = decode_frame(*source, pick_primary_frame(*source), limits);
  if (!frame.ok()) return std::nullopt;
  if (frame->sixteen_bit) {
    for (size_t i = 3; i < frame->pixels16.size(); i += 4)
      if (frame->pixels16[i] != 65535) return true;
    return false;
  }
  for (size_t i = 3; i < frame->pixels8.size(); i += 4)
    if (frame->pixels8[i] != 255) return true;
  return false;
}

void apply(const ImageHeadFacts& facts, MediaInfo& info) {
  if (facts.animated) info.animated = facts.animated;
  if (facts.has_alpha) info.has_alpha = facts.has_alpha;
  if (facts.bit_depth) info.bit_depth = facts.bit_depth;
  if (facts.gain_map) info.hdr = HdrKind::gainmap;
}

// The image-source step: gain map of the shown frame, then its properties. Answers the shown
// frame's orientation (1 when the source tells none).
uint16_t source_step(const CheckedFile* file, FileFormat format, bool have_header_size,
                     std::optional<bool> head_alpha, MediaInfo& info) {
  auto bytes = reread(file, kSourceReadLimit);
  if (!bytes) return 1;
  const bool heif = format == FileFormat::avif || format == FileFormat::heic;
  // libheif and libavif refuse a cut file: its item metadata still tells the primary's facts.
  const imgsrc::HeifMeta meta = heif ? imgsrc::read_heif_meta(*bytes) : imgsrc::HeifMeta{};
  auto source = image_source_from_bytes(std::move(*bytes), source_hint(format));
  if (!source && meta.width.value_or(0) > 0 && meta.height.value_or(0) > 0) {
    info.has_alpha = head_alpha ? *head_alpha : meta.has_alpha;
    if (meta.depth) info.bit_depth = *meta.depth;
    if (!have_header_size) {
      info.width = *meta.width;
      info.height = *meta.height;
    }
  }
  if (!source) return 1;
  const size_t index = pick_primary_frame(*source);
  if (source->gain_map(index) != GainMapKind::none &&
      (format == FileFormat::jpeg || format == FileFormat::avif || format == FileFormat::heic))
    info.hdr = HdrKind::gainmap;
  if (format == FileFormat::jpeg) return 1;
  uint16_t orientation = 1;
  if (auto frame = image_source_pixel_size(*source, index)) {
    orientation = frame->orientation;
    info.has_alpha = head_alpha ? *head_alpha : frame->has_alpha;
    info.bit_depth = frame->depth;
    if (!have_header_size && frame->width != 0) {
      info.width = frame->width;
      info.height = frame->height;
    }
  }
  if (format == FileFormat::tiff || format == FileFormat::jxl || format == FileFormat::raw ||
      format == FileFormat::psd || format == FileFormat::otherImage)
    info.animated = false;
  return orientation;
}

// Orientations 5 to 8 turn the picture by a quarter: it shows with width and height exchanged.
bool turns_quarter(std::optional<uint16_t> orientation) {
  return orientation && *orientation >= 5 && *orientation <= 8;
}

// A JPEG's EXIF orientation from the head, where its APP1 segment lies.
std::optional<uint16_t> jpeg_head_orientation(std::string_view head) {
  const auto exif = imgsrc::jpeg_app_segments(imgsrc::ByteReader(head)).exif;
  return exif ? imgsrc::exif_payload_orientation(*exif) : std::nullopt;
}

MediaInfo probe_image(const CheckedFile* file, FileFormat format, std::string_view head) {
  MediaInfo info;
  if (format == FileFormat::svg) return info;

  // A camera raw on a TIFF layout would report its first directory (often a thumbnail), and
  // "otherImage" drops the header size anyway: both take their size from the image source.
  std::optional<PixelSize> size;
  if (format != FileFormat::raw && format != FileFormat::otherImage)
    size = header_size(file, head);
  if (size) {
    info.width = static_cast<uint32_t>(size->width);
    info.height = static_cast<uint32_t>(size->height);
  }
  std::optional<uint16_t> orientation;

  switch (format) {
    case FileFormat::jpeg:
      info.animated = false;
      info.has_alpha = false;
      orientation = jpeg_head_orientation(head);
      if (jpeg_head_has_gain_map(head)) {
        info.hdr = HdrKind::gainmap;
        break;
      }
      if (jpeg_head_has_mpf(head)) source_step(file, format, size.has_value(), {}, info);
      break;
    case FileFormat::png:
      apply(png_head_facts(head), info);
      if (info.has_alpha == true && info.animated == false)
        if (auto translucent = png_translucent(file)) info.has_alpha = *translucent;
      break;
    case FileFormat::gif: {
      auto data = reread(file, kGifReadLimit);
      if (!data) break;
      if (auto walk = gif_block_walk(*data)) {
        info.animated = walk->animated;
        info.has_alpha = walk->transparent;
        info.bit_depth = 8;
      }
      break;
    }
    case FileFormat::webp: {
      const ImageHeadFacts facts = webp_head_facts(head);
      apply(facts, info);
      // The EXIF chunk usually follows the picture data, past the head.
      if (facts.exif) orientation = source_step(file, format, size.has_value(), facts.has_alpha, info);
      break;
    }
    case FileFormat::avif:
    case FileFormat::heic: {
      const ImageHeadFacts facts = heif_head_facts(head);
      apply(facts, info);
      orientation = source_step(file, format, size.has_value(), facts.has_alpha, info);
      break;
    }
    case FileFormat::bmp:
      info.animated = false;
      break;
    case FileFormat::tiff:
    case FileFormat::jxl:
    case FileFormat::raw:
    case FileFormat::psd:
    case FileFormat::otherImage:
      orientation = source_step(file, format, size.has_value(), {}, info);
      break;
    default:
      break;
  }
  // The size as the picture shows, as the thumbnail, the compare page and the output have it.
  if (turns_quarter(orientation) && info.width && info.height) std::swap(info.width, info.height);
  return info;
}

struct DecoderSide {
  FileFormat format;
  uint32_t longest;
};
// PNG_USER_WIDTH_MAX and _HEIGHT_MAX; JPEG_MAX_DIMENSION; VP8L's 14-bit sides (VP8's stop at
// 16,383); libheif 1.15's MAX_IMAGE_WIDTH and _HEIGHT (32,768).
constexpr DecoderSide kDecoderSides[] = {
    {FileFormat::png, 1'000'000},
    {FileFormat::jpeg, 65'500},
    {FileFormat::webp, 16'384},
    {FileFormat::heic, 32'768},
};

}  // namespace

bool beyond_decoder(FileFormat format, const MediaInfo& info) {
  if (!info.width || !info.height) return false;
  // An animation's canvas may be larger than any of its frames.
  if (format == FileFormat::webp && info.animated.value_or(false)) return false;
  const uint32_t longer = std::max(*info.width, *info.height);
  for (const DecoderSide& d : kDecoderSides)
    if (d.format == format) return longer > d.longest;
  return false;
}

MediaInfo probe_image(const CheckedFile& file, FileFormat format, std::string_view head) {
  return probe_image(&file, format, head);
}

MediaInfo probe_image(const AllowedRoots& roots, std::string_view path, FileFormat format,
                      std::string_view head) {
  const auto file = CheckedFile::open(roots, path);
  return probe_image(file.ok() ? &*file : nullptr, format, head);
}

}  // namespace qm
