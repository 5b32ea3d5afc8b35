// JPEG through libjpeg-turbo (frame header, validated by the library) plus our own walk of the
// marker segments for the EXIF orientation and the gain map behind an MPF index.
#include <algorithm>
#include <cstdio>
#include <csetjmp>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/exif.h"
#include "imagesource/jpeg_segments.h"

namespace qm::imgsrc {

namespace {

// Plain data only: libjpeg reports errors through error_exit, which longjmps back into
// read_header, so no C++ destructor may be skipped on the way.
struct JpegRead {
  jpeg_error_mgr err;  // first member: the error manager is cast back to JpegRead
  jmp_buf jump;
  char error[JMSG_LENGTH_MAX];
  unsigned width, height;
  int components;
  int precision;
  J_COLOR_SPACE space;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<JpegRead*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, st->error);
  std::longjmp(st->jump, 1);
}

void on_message(j_common_ptr) {}

bool read_header(JpegRead* st, const unsigned char* data, size_t size, long max_memory) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&st->err);
  st->err.error_exit = on_error_exit;
  st->err.output_message = on_message;
  if (setjmp(st->jump)) {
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

bool sniff_jpeg(std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); }

Expected<SourceInfo> read_jpeg_info(std::string_view b, const SourceLimits& limits) {
  JpegRead st{};
  const long max_memory =
      static_cast<long>(std::min<uint64_t>(limits.max_memory, uint64_t{1} << 40));
  if (!read_header(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size(), max_memory))
    return reader_error("jpeg", st.error);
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

}  // namespace qm::imgsrc
