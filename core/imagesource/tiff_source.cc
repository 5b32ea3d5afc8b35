// TIFF through libtiff: one frame per directory (page). Errors and warnings go to per-call
// handlers, so nothing is printed and concurrent readers do not share state.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagesource/byte_reader.h"
#include "imagesource/colour_convert.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"
#include "imagesource/tiff_memory.h"

namespace qm::imgsrc {

namespace {

std::optional<FrameProperties> directory_properties(TIFF* tif, const SourceLimits& limits) {
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    return std::nullopt;
  if (!check_frame_size("tiff", width, height, limits).ok()) return std::nullopt;
  uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, orientation = 1;
  uint16_t format = SAMPLEFORMAT_UINT, extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);

  FrameProperties p;
  p.width = width;
  p.height = height;
  p.depth = bits;
  p.is_float = format == SAMPLEFORMAT_IEEEFP;
  p.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  // Extra samples marked as associated or unassociated alpha make the picture transparent.
  for (uint16_t i = 0; extra && i < extra_count; ++i)
    if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) p.has_alpha = true;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: case PHOTOMETRIC_MINISBLACK: p.color_model = "Gray"; break;
    case PHOTOMETRIC_SEPARATED: p.color_model = "CMYK"; break;
    case PHOTOMETRIC_CIELAB: case PHOTOMETRIC_ICCLAB: case PHOTOMETRIC_ITULAB: p.color_model = "Lab"; break;
    default: p.color_model = "RGB"; break;
  }
  return p;
}

std::unique_ptr<TiffHandle> open_tiff(std::string_view b, const SourceLimits& limits) {
  return open_tiff_memory(b, limits.max_memory);
}

// The fields of the current directory that the strip decoders below choose by.
struct StripLayout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  bool has_photometric = false, tiled = false;
  std::string_view icc;  // empty when the directory has no profile

  // A sized picture in strips of interleaved samples.
  bool interleaved_strips() const {
    return has_photometric && planar == PLANARCONFIG_CONTIG && !tiled && width != 0 && height != 0;
  }
};

StripLayout read_strip_layout(TIFF* tif) {
  StripLayout l;
  uint32_t icc_length = 0;
  void* icc = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  l.has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric) != 0;
  l.tiled = TIFFIsTiled(tif) != 0;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_length, &icc) && icc && icc_length)
    l.icc = std::string_view(static_cast<const char*>(icc), icc_length);
  return l;
}

// The first `row_bytes` of every scanline, one row after another; none when the scanlines are
// shorter than that.
std::optional<Expected<std::vector<uint8_t>>> read_packed_rows(TIFF* tif, const StripLayout& l,
                                                               size_t row_bytes,
                                                               const SourceLimits& limits,
                                                               const std::string& error) {
  const tmsize_t line = TIFFScanlineSize(tif);
  if (line < static_cast<tmsize_t>(row_bytes)) return std::nullopt;
  std::vector<uint8_t> packed(row_bytes * l.height);
  std::vector<uint8_t> row(static_cast<size_t>(line));
  for (uint32_t y = 0; y < l.height; ++y) {
    if (is_cancelled(limits)) return Expected<std::vector<uint8_t>>(cancelled_error());
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
      return Expected<std::vector<uint8_t>>(libtiff_failure(ErrorCode::engine_failed, error));
    std::memcpy(packed.data() + size_t{y} * row_bytes, row.data(), row_bytes);
  }
  return Expected<std::vector<uint8_t>>(std::move(packed));
}

// 16-bit grey or RGB, with or without alpha, stored in strips of interleaved unsigned samples:
// decoded at 16 bits. None for every other layout (the 8-bit path takes those).
std::optional<Expected<DecodedFrame>> decode_sixteen_bit(TIFF* tif, const SourceLimits& limits,
                                                         const std::string& error) {
  const StripLayout l = read_strip_layout(tif);
  const uint32_t width = l.width, height = l.height;
  const uint16_t samples = l.samples;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const uint16_t colour = l.photometric == PHOTOMETRIC_RGB ? 3 : l.photometric == PHOTOMETRIC_MINISBLACK ? 1 : 0;
  if (!l.interleaved_strips() || l.bits != 16 || colour == 0 || format != SAMPLEFORMAT_UINT ||
      samples < colour || samples > colour + 1)
    return std::nullopt;
  const bool alpha = samples == colour + 1;
  const bool premultiplied = alpha && extra && extra_count >= 1 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  DecodedFrame frame;
  if (auto st = prepare_frame("tiff", width, height, true, limits, frame); !st.ok()) return Expected<DecodedFrame>(st.error());
  const tmsize_t line = TIFFScanlineSize(tif);
  if (line < static_cast<tmsize_t>(size_t{width} * samples * 2)) return std::nullopt;
  std::vector<uint16_t> row(static_cast<size_t>(line) / 2 + 1);
  for (uint32_t y = 0; y < height; ++y) {
    if (is_cancelled(limits)) return Expected<DecodedFrame>(cancelled_error());
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
      return Expected<DecodedFrame>(libtiff_failure(ErrorCode::engine_failed, error));
    for (uint32_t x = 0; x < width; ++x) {
      const uint16_t* s = row.data() + size_t{x} * samples;
      uint16_t* out = frame.pixels16.data() + (size_t{y} * width + x) * 4;
      const uint32_t a = alpha ? s[colour] : 65535;
      for (int c = 0; c < 3; ++c) {
        uint32_t v = s[colour == 3 ? c : 0];
        if (premultiplied && a != 0 && a != 65535) v = std::min<uint32_t>(65535, (v * 65535 + a / 2) / a);
        out[c] = static_cast<uint16_t>(v);
      }
      out[3] = static_cast<uint16_t>(a);
    }
  }
  frame.grey = colour == 1;
  if (!l.icc.empty()) frame.icc = std::string(l.icc);
  return Expected<DecodedFrame>(std::move(frame));
}

// 8-bit CMYK in strips of interleaved samples: drawn into sRGB through the file's CMYK profile,
// else through the standard one. None for every other layout, or when neither profile is usable.
std::optional<Expected<DecodedFrame>> decode_cmyk(TIFF* tif, const SourceLimits& limits,
                                                  const std::string& error) {
  const StripLayout l = read_strip_layout(tif);
  uint16_t inkset = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  if (!l.interleaved_strips() || l.photometric != PHOTOMETRIC_SEPARATED || l.bits != 8 ||
      l.samples != 4 || inkset != INKSET_CMYK)
    return std::nullopt;
  const std::string_view icc =
      cmyk_to_srgb(l.icc, nullptr, 0, false, nullptr) ? l.icc : default_cmyk_profile();
  if (icc.empty()) return std::nullopt;  // the plain ink formula through libtiff
  DecodedFrame frame;
  if (auto st = prepare_frame("tiff", l.width, l.height, false, limits, frame); !st.ok())
    return Expected<DecodedFrame>(st.error());
  // The samples are gathered first (the same size as the RGBA frame), then drawn in one pass.
  auto cmyk = read_packed_rows(tif, l, size_t{l.width} * 4, limits, error);
  if (!cmyk) return std::nullopt;
  if (!cmyk->ok()) return Expected<DecodedFrame>(std::move(*cmyk).error());
  if (!cmyk_to_srgb(icc, (*cmyk)->data(), size_t{l.width} * l.height, false, frame.pixels8.data()))
    return std::nullopt;
  return Expected<DecodedFrame>(std::move(frame));
}

// 8-bit CIE L*a*b* in strips of interleaved samples, drawn into sRGB through lcms2 (the file's Lab
// profile when it has one). None for every other layout.
std::optional<Expected<DecodedFrame>> decode_lab(TIFF* tif, const SourceLimits& limits,
                                                 const std::string& error) {
  const StripLayout l = read_strip_layout(tif);
  if (!l.interleaved_strips() ||
      (l.photometric != PHOTOMETRIC_CIELAB && l.photometric != PHOTOMETRIC_ICCLAB) || l.bits != 8 ||
      l.samples != 3)
    return std::nullopt;
  DecodedFrame frame;
  if (auto st = prepare_frame("tiff", l.width, l.height, false, limits, frame); !st.ok())
    return Expected<DecodedFrame>(st.error());
  auto lab = read_packed_rows(tif, l, size_t{l.width} * 3, limits, error);
  if (!lab) return std::nullopt;
  if (!lab->ok()) return Expected<DecodedFrame>(std::move(*lab).error());
  if (!lab_to_srgb(l.icc, (*lab)->data(), size_t{l.width} * l.height,
                   l.photometric == PHOTOMETRIC_CIELAB, frame.pixels8.data()))
    return std::nullopt;
  return Expected<DecodedFrame>(std::move(frame));
}

}  // namespace

bool sniff_tiff(std::string_view b) {
  return has_magic(b, ImageType::tiff) || has_reader_only_magic(b, ImageType::tiff);
}

Expected<SourceInfo> read_tiff_info(std::string_view b, const SourceLimits& limits) {
  auto reader = open_tiff(b, limits);
  if (!reader) return reader_error("tiff", "out of memory");
  if (!reader->tif) return libtiff_failure(ErrorCode::unsupported, reader->error);
  TIFF* tif = reader->tif.get();

  SourceInfo info;
  info.type = ImageType::tiff;
  do {
    if (info.frames.size() >= limits.max_frames) return reader_error("tiff", "too many pages");
    info.frames.push_back(FrameInfo{directory_properties(tif, limits), GainMapKind::none});
  } while (TIFFReadDirectory(tif));
  if (!info.frames[0].properties) return reader_error("tiff", "the first page has no readable size");
  return info;
}

Expected<DecodedFrame> decode_tiff_frame(std::string_view b, size_t index, const FrameProperties&,
                                   const SourceLimits& limits) {
  auto reader = open_tiff(b, limits);
  if (!reader) return reader_error("tiff", "out of memory");
  if (!reader->tif) return libtiff_failure(ErrorCode::engine_failed, reader->error);
  TIFF* tif = reader->tif.get();
  if (index > UINT32_MAX || !TIFFSetDirectory(tif, static_cast<tdir_t>(index)))
    return reader_error("tiff", "no such page");

  if (auto sixteen = decode_sixteen_bit(tif, limits, reader->error)) return std::move(*sixteen);
  if (auto cmyk = decode_cmyk(tif, limits, reader->error)) return std::move(*cmyk);
  if (auto lab = decode_lab(tif, limits, reader->error)) return std::move(*lab);

  char message[1024] = "";
  if (!TIFFRGBAImageOK(tif, message)) return libtiff_failure(ErrorCode::engine_failed, message);
  TIFFRGBAImage img;
  // Stop on error: otherwise libtiff leaves the rows of a strip or tile it cannot decode blank
  // and answers success.
  if (!TIFFRGBAImageBegin(&img, tif, 1, message))
    return libtiff_failure(ErrorCode::engine_failed, message);
  struct End {
    TIFFRGBAImage& img;
    ~End() { TIFFRGBAImageEnd(&img); }
  } end{img};
  DecodedFrame frame;
  QM_TRY(prepare_frame("tiff", img.width, img.height, false, limits, frame));
  // Rows in the order the file stores them: the orientation is reported, not applied.
  img.req_orientation = img.orientation;
  static_assert(sizeof(uint32_t) * 1 == 4);
  std::vector<uint32_t> raster(size_t{frame.width} * frame.height);
  if (!TIFFRGBAImageGet(&img, raster.data(), img.width, img.height))
    return libtiff_failure(ErrorCode::engine_failed, reader->error);
  // libtiff hands out premultiplied ABGR words (R in the low byte); alpha is made straight again.
  for (size_t i = 0; i < raster.size(); ++i) {
    const uint32_t px = raster[i];
    const uint32_t a = TIFFGetA(px);
    uint32_t rgb[3] = {TIFFGetR(px), TIFFGetG(px), TIFFGetB(px)};
    if (a != 0 && a != 255)
      for (auto& c : rgb) c = std::min<uint32_t>(255, (c * 255 + a / 2) / a);
    uint8_t* out = frame.pixels8.data() + i * 4;
    out[0] = static_cast<uint8_t>(rgb[0]);
    out[1] = static_cast<uint8_t>(rgb[1]);
    out[2] = static_cast<uint8_t>(rgb[2]);
    out[3] = static_cast<uint8_t>(a);
  }
  uint16_t photometric = PHOTOMETRIC_RGB;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  frame.grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  uint32_t icc_length = 0;
  void* icc = nullptr;
  if (photometric != PHOTOMETRIC_SEPARATED && TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_length, &icc) &&
      icc && icc_length)
    frame.icc = std::string(static_cast<const char*>(icc), icc_length);
  return frame;
}

}  // namespace qm::imgsrc
