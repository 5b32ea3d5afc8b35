/*
 * Matches a file's bytes to a reader and a decoder through one fixed table of formats.
 * open_image_source picks a row by the hint or by signature, runs its header reader and keeps the
 * bytes together with the frame list. decode_frame later finds the row again from the type stored
 * in the source and hands the decoder those same bytes and the properties found at opening. The
 * size checks and error builders in between are shared with the codecs. Exceptions thrown by a
 * reader or decoder are turned into errors here.
 */
#include "imagesource/image_source.h"

#include <array>
#include <exception>

#include "imagesource/codec.h"

namespace qm {
namespace imgsrc {

namespace {

// Signature order: formats with a fixed magic first; raw before TIFF (some raws are TIFF-shaped);
// TGA, which has no signature, last.
constexpr std::array kRows = {
    CodecRow{ImageType::jpeg, sniff_jpeg, read_jpeg_info, decode_jpeg_frame},
    CodecRow{ImageType::png, sniff_png, read_png_info, decode_png_frame},
    CodecRow{ImageType::gif, sniff_gif, read_gif_info, decode_gif_frame},
    CodecRow{ImageType::webp, sniff_webp, read_webp_info, decode_webp_frame},
    CodecRow{ImageType::avif, sniff_avif, read_avif_info, decode_avif_frame},
    CodecRow{ImageType::heic, sniff_heic, read_heic_info, decode_heic_frame},
    CodecRow{ImageType::jxl, sniff_jxl, read_jxl_info, decode_jxl_frame},
    CodecRow{ImageType::raw, sniff_raw, read_raw_info, decode_raw_frame},
    CodecRow{ImageType::tiff, sniff_tiff, read_tiff_info, decode_tiff_frame},
    CodecRow{ImageType::bmp, sniff_bmp, read_bmp_info, decode_bmp_frame},
    CodecRow{ImageType::psd, sniff_psd, read_psd_info, decode_psd_frame},
    CodecRow{ImageType::ico, sniff_ico, read_ico_info, decode_ico_frame},
    CodecRow{ImageType::cur, sniff_cur, read_ico_info, decode_ico_frame},
    CodecRow{ImageType::icns, sniff_icns, read_icns_info, decode_icns_frame},
    CodecRow{ImageType::jpeg2000, sniff_jpeg2000, read_jpeg2000_info, nullptr},
    CodecRow{ImageType::tga, sniff_tga, read_tga_info, decode_tga_frame},
};

}  // namespace

// The rows have static storage, so the span and pointers to its rows stay valid for the whole run.
// Their order is the order in which signatures are tried.
std::span<const CodecRow> codec_rows() { return kRows; }

// Null means that the type has no row; a new ImageType value needs one in kRows before it can be
// opened or decoded.
const CodecRow* codec_row(ImageType type) {
  for (const auto& row : kRows)
    if (row.type == type) return &row;
  return nullptr;
}

// Joins the two parts into one message, so "ico" and "no such image" give "ico: no such image".
// The code is "unsupported", which also covers exceeded caps; decode_error has the same shape for
// a codec that failed on the data.
CoreError reader_error(std::string_view op, std::string_view what) {
  std::string message(op);
  message += ": ";
  message += what;
  return core_error(ErrorCode::unsupported, std::move(message));
}

// Takes 64-bit sides so that a reader can pass a computed size before narrowing it.
Status check_frame_size(std::string_view op, uint64_t width, uint64_t height,
                        const SourceLimits& limits) {
  if (width == 0 || height == 0) return reader_error(op, "the picture has no pixels");
  // The side tests must come before the product: with both sides at most 2^32 - 1, width * height
  // fits in 64 bits and cannot wrap round to a small number.
  if (width > UINT32_MAX || height > UINT32_MAX || width * height > limits.max_pixels)
    return reader_error(op, "the picture is larger than the pixel limit");
  return {};
}

CoreError cancelled_error() { return core_error(ErrorCode::cancelled, "cancelled"); }

CoreError decode_error(std::string_view op, std::string_view what) {
  std::string message(op);
  message += ": ";
  message += what;
  return core_error(ErrorCode::engine_failed, std::move(message));
}

// Gives a decoder its zeroed output buffer, but only after both caps have passed. On an error the
// frame is left untouched.
Status prepare_frame(std::string_view op, uint64_t width, uint64_t height, bool sixteen_bit,
                     const SourceLimits& limits, DecodedFrame& frame) {
  QM_TRY(check_frame_size(op, width, height, limits));
  const uint64_t samples = width * height * 4;  // at most 4 × max_pixels: no overflow
  // The cap counts bytes, not samples: 1000 × 1000 at 16 bits is 4,000,000 samples and 8,000,000
  // bytes.
  if (samples * (sixteen_bit ? 2 : 1) > limits.max_memory)
    return reader_error(op, "the picture needs more memory than the limit");
  frame.width = static_cast<uint32_t>(width);
  frame.height = static_cast<uint32_t>(height);
  frame.sixteen_bit = sixteen_bit;
  // Only the vector that matches sixteen_bit is filled; the other keeps what it held, so readers
  // of the frame must go by the flag.
  if (sixteen_bit)
    frame.pixels16.assign(samples, 0);
  else
    frame.pixels8.assign(samples, 0);
  return {};
}

// For formats that hold one picture: primary keeps its default of 0, which is the frame added
// here.
SourceInfo single_frame(ImageType type, FrameProperties props) {
  SourceInfo info;
  info.type = type;
  info.frames.push_back(FrameInfo{std::move(props), GainMapKind::none});
  return info;
}

}  // namespace imgsrc

std::string_view image_type_identifier(ImageType type) {
  // There is no default case, so a compiler can warn when a new ImageType lacks an identifier.
  switch (type) {
    case ImageType::jpeg: return "public.jpeg";
    case ImageType::png: return "public.png";
    case ImageType::gif: return "com.compuserve.gif";
    case ImageType::webp: return "org.webmproject.webp";
    case ImageType::avif: return "public.avif";
    case ImageType::heic: return "public.heic";
    case ImageType::tiff: return "public.tiff";
    case ImageType::bmp: return "com.microsoft.bmp";
    case ImageType::jxl: return "public.jpeg-xl";
    case ImageType::raw: return "public.camera-raw-image";
    case ImageType::psd: return "com.adobe.photoshop-image";
    case ImageType::ico: return "com.microsoft.ico";
    case ImageType::cur: return "com.microsoft.cur";
    case ImageType::icns: return "com.apple.icns";
    case ImageType::tga: return "com.truevision.tga-image";
    case ImageType::jpeg2000: return "public.jpeg-2000";
  }
  return "";
}

const std::optional<FrameProperties>& ImageSource::properties(size_t index) const {
  // The method returns a reference, so an index past the end needs an empty object that outlives
  // the call.
  static const std::optional<FrameProperties> kNone;
  return index < info_.frames.size() ? info_.frames[index].properties : kNone;
}

GainMapKind ImageSource::gain_map(size_t index) const {
  return index < info_.frames.size() ? info_.frames[index].gain_map : GainMapKind::none;
}

Expected<ImageSource> open_image_source(std::string bytes, std::optional<ImageType> hint,
                                        const SourceLimits& limits) {
  using namespace imgsrc;
  const std::string_view view(bytes);
  const CodecRow* chosen = nullptr;
  if (hint) {
    // A hint alone is not enough: the row's own sniff must accept the bytes too. A wrong hint
    // leaves `chosen` null and the scan below decides.
    const CodecRow* row = codec_row(*hint);
    // Most raws (DNG, NEF, ARW, ...) are TIFF-shaped: only the caller's hint tells them apart.
    if (row && (row->sniff(view) || (*hint == ImageType::raw && sniff_tiff(view)))) chosen = row;
  }
  if (!chosen) {
    // The first match wins, so a row placed earlier in the table takes bytes that a later one
    // would accept as well.
    for (const auto& row : codec_rows()) {
      if (row.sniff(view)) {
        chosen = &row;
        break;
      }
    }
  }
  if (!chosen) return core_error(ErrorCode::unsupported, "image source: no reader knows this file");

  // Readers return coded errors; the catch keeps an allocation failure inside a library (or in
  // our own lists) from crossing this boundary.
  auto read = [&](InfoReader reader) -> Expected<SourceInfo> {
    try {
      return reader(view, limits);
    } catch (const std::exception& e) {
      return reader_error(image_type_identifier(chosen->type), e.what());
    } catch (...) {
      return reader_error(image_type_identifier(chosen->type), "the reader failed");
    }
  };
  auto info = read(chosen->read_info);
  // A TIFF-shaped raw that the raw reader refuses may still be a plain TIFF.
  if (!info.ok() && chosen->type == ImageType::raw && sniff_tiff(view)) info = read(read_tiff_info);
  // After a failed TIFF retry this is the TIFF reader's error, as the second read has replaced the
  // first result.
  if (!info.ok()) return std::move(info).error();
  if (info->frames.empty()) return reader_error(image_type_identifier(chosen->type), "no image");
  if (info->frames.size() > limits.max_frames)
    return reader_error(image_type_identifier(chosen->type), "too many images");
  // Keeps primary_index() within the frame list whatever the container claimed; the list is known
  // not to be empty here.
  if (info->primary >= info->frames.size()) info->primary = 0;
  // `view` points into `bytes`, so the move has to wait until the readers are done. SourceInfo
  // owns its strings and holds no views, so it survives the move.
  return ImageSource(std::make_shared<const std::string>(std::move(bytes)), std::move(info).value());
}

std::optional<ImageSource> image_source_from_bytes(std::string bytes, std::optional<ImageType> hint,
                                                   const SourceLimits& limits) {
  auto source = open_image_source(std::move(bytes), hint, limits);
  if (!source.ok()) return std::nullopt;
  return std::move(source).value();
}

size_t pick_primary_frame(const ImageSource& source) {
  size_t index = source.primary_index();
  const ImageType t = source.type();
  if (source.frame_count() <= 1 ||
      (t != ImageType::icns && t != ImageType::ico && t != ImageType::cur))
    return index;
  auto area = [&](size_t i) -> uint64_t {
    const auto& p = source.properties(i);
    return p ? uint64_t{p->width} * p->height : 0;
  };
  // Starts from the container's choice and replaces it only on a strictly larger area. With
  // primary 0 at 32 × 32 and frames 1 and 2 both 48 × 48, frame 1 is picked. Frames without
  // properties count as 0.
  uint64_t best = area(index);
  for (size_t i = 0; i < source.frame_count(); ++i) {
    if (area(i) > best) {
      index = i;
      best = area(i);
    }
  }
  return index;
}

std::optional<FrameProperties> image_source_pixel_size(const ImageSource& source, size_t index) {
  return source.properties(index);
}

Expected<DecodedFrame> decode_frame(const ImageSource& source, size_t index,
                                    const SourceLimits& limits) {
  using namespace imgsrc;
  const std::string_view op = image_type_identifier(source.type());
  const CodecRow* row = codec_row(source.type());
  // JPEG 2000 ends here: its row has a reader but a null decoder.
  if (!row || !row->decode) return reader_error(op, "no pixel decoder for this type");
  const auto& props = source.properties(index);
  // Covers both an index past the end and a listed frame whose header could not be read.
  if (!props) return reader_error(op, "no such frame");
  try {
    auto frame = row->decode(source.bytes(), index, *props, limits);
    // The orientation found at opening replaces whatever the decoder set, so the source and its
    // decoded frame agree.
    if (frame.ok()) frame->orientation = props->orientation;
    // bad_alloc derives from std::exception, so its handler has to stay first; otherwise running
    // out of memory would be reported as a codec failure.
    return frame;
  } catch (const std::bad_alloc&) {
    return reader_error(op, "out of memory");
  } catch (const std::exception& e) {
    return decode_error(op, e.what());
  } catch (...) {
    return decode_error(op, "the decoder failed");
  }
}

}  // namespace qm
