// Camera raw through LibRaw (thread-safe build): only the file is identified and its metadata
// parsed; the sensor data is never unpacked.
#include <libraw/libraw.h>

#include <memory>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"

namespace qm::imgsrc {

namespace {

struct RawDeleter {
  void operator()(libraw_data_t* d) const { libraw_close(d); }
};

// LibRaw's flip: 0 none, 3 half turn, 5 quarter turn anticlockwise, 6 quarter turn clockwise.
uint16_t orientation_of_flip(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

}  // namespace

// Raw layouts with a signature of their own; TIFF-shaped raws are found by the probe's extension
// rule and reach this reader through the type hint.
bool sniff_raw(std::string_view b) {
  ByteReader r(b);
  if (b.starts_with("FUJIFILMCCD-RAW") || b.starts_with("IIRO") ||
      b.starts_with(std::string_view("IIU\0", 4)))
    return true;
  if (r.starts_with_at(4, "ftyp") && r.starts_with_at(8, "crx ")) return true;
  // Canon CR2: a TIFF header followed by "CR" and the major version 2.
  return b.starts_with(std::string_view("II*\0", 4)) && r.starts_with_at(8, "CR\x02");
}

Expected<SourceInfo> read_raw_info(std::string_view b, const SourceLimits& limits) {
  std::unique_ptr<libraw_data_t, RawDeleter> raw(libraw_init(0));
  if (!raw) return reader_error("raw", "out of memory");
  // LibRaw only reads from the buffer; its interface takes a non-const pointer.
  const int rc = libraw_open_buffer(raw.get(), const_cast<char*>(b.data()), b.size());
  if (rc != LIBRAW_SUCCESS) return reader_error("raw", libraw_strerror(rc));
  const auto& sizes = raw->sizes;
  QM_TRY(check_frame_size("raw", sizes.width, sizes.height, limits));
  FrameProperties p;
  p.width = sizes.width;
  p.height = sizes.height;
  p.depth = 16;
  p.orientation = orientation_of_flip(sizes.flip);
  p.color_model = "RGB";
  return single_frame(ImageType::raw, std::move(p));
}

}  // namespace qm::imgsrc
