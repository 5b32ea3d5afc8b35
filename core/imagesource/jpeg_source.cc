// JPEG through mozjpeg (frame header, validated by the library) plus our own walk of the
// marker segments for the EXIF orientation and the gain map behind an MPF index.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "imagesource/byte_reader.h"
#include "imagesource/colour_convert.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"
#include "imagesource/exif.h"
#include "imagesource/jpeg_segments.h"
#include "imagesource/libjpeg_glue.h"

namespace qm::imgsrc {

namespace {

// Plain data only: libjpeg reports errors through the trap, which longjmps back into the function
// that drives the object, so no C++ destructor may be skipped on the way.
struct JpegRead {
  LibjpegTrap trap;
  unsigned width, height;
  int components;
  int precision;
  J_COLOR_SPACE space;
};

bool read_header(JpegRead* st, const unsigned char* data, size_t size, long max_memory) {
  jpeg_decompress_struct cinfo;
  cinfo.err = install_trap(&st->trap);
  if (setjmp(st->trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = max_memory;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  st->width = cinfo.image_width;
  st->height = cinfo.image_height;
  st->components = cinfo.num_components;
  st->precision = cinfo.data_precision;
  st->space = cinfo.jpeg_color_space;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Decode state, plain data (see JpegRead); the pixel buffer is malloc'ed and freed by the caller.
struct JpegDecode {
  JpegRead in;
  uint64_t max_pixels;
  uint64_t max_memory;
  const SourceLimits* limits;  // the cancel test, asked from libjpeg's progress monitor
  bool over_limit;
  bool cmyk;          // samples are CMYK (4 per pixel), converted by the caller
  bool adobe;         // an Adobe marker: CMYK samples are stored inverted
  unsigned char* pixels;
  JOCTET* icc;
  unsigned icc_length;
};

bool decode_pixels(JpegDecode* st, const unsigned char* data, size_t size) {
  jpeg_decompress_struct cinfo;
  cinfo.err = install_trap(&st->in.trap);
  if (setjmp(st->in.trap.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(st->max_memory, LONG_MAX));
  watch_cancel(reinterpret_cast<j_common_ptr>(&cinfo), &st->in.trap, &st->limits->cancelled);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);  // ICC profile chunks
  jpeg_read_header(&cinfo, TRUE);
  if (st->limits->reduce_to > 0) {
    // The largest DCT reduction that keeps the long side at or above the wanted size.
    const unsigned long_side = std::max(cinfo.image_width, cinfo.image_height);
    for (unsigned denom : {8u, 4u, 2u}) {
      if ((long_side + denom - 1) / denom >= st->limits->reduce_to) {
        cinfo.scale_num = 1;
        cinfo.scale_denom = denom;
        break;
      }
    }
  }
  jpeg_calc_output_dimensions(&cinfo);
  st->in.width = cinfo.output_width;
  st->in.height = cinfo.output_height;
  st->in.components = cinfo.num_components;
  if (uint64_t{cinfo.output_width} * cinfo.output_height > st->max_pixels ||
      uint64_t{cinfo.output_width} * cinfo.output_height * 4 > st->max_memory) {
    st->over_limit = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  read_icc_profile(&cinfo, &st->icc, &st->icc_length);
  st->cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  st->adobe = cinfo.saw_Adobe_marker != 0;
  cinfo.out_color_space = st->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t row_bytes = size_t{cinfo.output_width} * 4;
  st->pixels = static_cast<unsigned char*>(std::malloc(row_bytes * cinfo.output_height));
  if (!st->pixels) {
    std::strcpy(st->in.trap.text, "out of memory");
    st->in.trap.code = JERR_OUT_OF_MEMORY;
    std::longjmp(st->in.trap.jump, 1);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = st->pixels + row_bytes * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

constexpr std::string_view kXmpNamespace{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kIsoGainMap{"urn:iso:std:iso:ts:21496"};

// The kind of gain map an image of an MPF index is, from its own APP segments.
GainMapKind gain_map_of_image(const ByteReader& r, uint64_t start) {
  GainMapKind kind = GainMapKind::none;
  walk_jpeg_segments(r, start, [&](const JpegSegment& s) {
    const std::string_view body = *r.bytes(s.body, s.length);
    if (s.marker == 0xE2 && body.starts_with(kIsoGainMap)) {
      kind = GainMapKind::iso;
    } else if (s.marker == 0xE1 && body.starts_with(kXmpNamespace)) {
      if (contains(body, "hdrgm:Version")) kind = GainMapKind::iso;
      else if (contains(body, "HDRGainMap")) kind = GainMapKind::apple_hdr;
    }
    return kind == GainMapKind::none;
  });
  return kind;
}

}  // namespace

bool sniff_jpeg(std::string_view b) { return has_magic(b, ImageType::jpeg); }

Expected<SourceInfo> read_jpeg_info(std::string_view b, const SourceLimits& limits) {
  JpegRead st{};
  const long max_memory =
      static_cast<long>(std::min<uint64_t>(limits.max_memory, uint64_t{1} << 40));
  if (!read_header(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size(), max_memory))
    return libjpeg_read_failure(st.trap, ErrorCode::unsupported);
  QM_TRY(check_frame_size("jpeg", st.width, st.height, limits));

  FrameProperties p;
  p.width = st.width;
  p.height = st.height;
  p.depth = static_cast<uint32_t>(st.precision);
  p.color_model = st.components == 1 ? "Gray" : st.components == 4 ? "CMYK" : "RGB";

  const ByteReader r(b);
  const auto segments = jpeg_app_segments(r);
  if (segments.exif) {
    if (auto o = exif_payload_orientation(*segments.exif)) p.orientation = *o;
  }
  GainMapKind gain_map = GainMapKind::none;
  for (uint64_t offset : segments.mpf_images) {
    gain_map = gain_map_of_image(r, offset);
    if (gain_map != GainMapKind::none) break;
  }
  SourceInfo info = single_frame(ImageType::jpeg, std::move(p));
  info.frames[0].gain_map = gain_map;
  return info;
}

Expected<DecodedFrame> decode_jpeg_frame(std::string_view b, size_t index, const FrameProperties&,
                                   const SourceLimits& limits) {
  if (index != 0) return reader_error("jpeg", "no such frame");
  JpegDecode st{};
  st.max_pixels = limits.max_pixels;
  st.max_memory = limits.max_memory;
  st.limits = &limits;
  const bool ok = decode_pixels(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  struct Free {
    JpegDecode& st;
    ~Free() {
      std::free(st.pixels);
      std::free(st.icc);
    }
  } free_buffers{st};
  if (st.over_limit) return reader_error("jpeg", "the picture is larger than the limits");
  if (st.in.trap.was_cancelled) return cancelled_error();
  if (!ok) return libjpeg_read_failure(st.in.trap);

  DecodedFrame frame;
  QM_TRY(prepare_frame("jpeg", st.in.width, st.in.height, false, limits, frame));
  const size_t n = size_t{frame.width} * frame.height;
  const std::string_view icc = st.icc ? std::string_view(reinterpret_cast<char*>(st.icc), st.icc_length)
                                      : std::string_view();
  // Adobe writers store CMYK inverted (255 = no ink); others store ink amounts.
  if (st.cmyk && (cmyk_to_srgb(icc, st.pixels, n, st.adobe, frame.pixels8.data()) ||
                  cmyk_to_srgb(default_cmyk_profile(), st.pixels, n, st.adobe, frame.pixels8.data()))) {
    // drawn through the file's own CMYK profile, else through the standard one
  } else if (st.cmyk) {
    // Without any CMYK profile: the plain ink formula.
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* s = st.pixels + i * 4;
      unsigned c = s[0], m = s[1], y = s[2], k = s[3];
      if (!st.adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      frame.pixels8[i * 4 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
      frame.pixels8[i * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
      frame.pixels8[i * 4 + 2] = static_cast<uint8_t>((y * k + 127) / 255);
      frame.pixels8[i * 4 + 3] = 255;
    }
  } else {
    std::memcpy(frame.pixels8.data(), st.pixels, n * 4);
  }
  frame.grey = st.in.components == 1;
  // A CMYK profile does not describe the converted RGB samples.
  if (st.icc && !st.cmyk) frame.icc = std::string(reinterpret_cast<char*>(st.icc), st.icc_length);
  return frame;
}

}  // namespace qm::imgsrc
