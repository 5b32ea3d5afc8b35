// Camera raw through LibRaw (thread-safe build): only the file is identified and its metadata
// parsed; the sensor data is never unpacked.
#include <libraw/libraw.h>

#include <algorithm>
#include <memory>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

struct RawDeleter {
  void operator()(libraw_data_t* d) const { libraw_close(d); }
};
struct ImageDeleter {
  void operator()(libraw_processed_image_t* i) const { libraw_dcraw_clear_mem(i); }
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
  if (has_magic(b, ImageType::raw)) return true;
  const auto major = ftyp_major_brand(b);
  if (major && brand_in(*major, format_signature(ImageType::raw).major_brands)) return true;
  return has_reader_only_magic(b, ImageType::raw);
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

// Develops the sensor data with the camera's white balance into 16-bit RGB. The picture is left
// as stored (no flip): its orientation travels in the frame's properties.
Expected<DecodedFrame> decode_raw_frame(std::string_view b, size_t index, const FrameProperties&,
                                  const SourceLimits& limits) {
  if (index != 0) return reader_error("raw", "no such frame");
  std::unique_ptr<libraw_data_t, RawDeleter> raw(libraw_init(0));
  if (!raw) return reader_error("raw", "out of memory");
  raw->params.max_raw_memory_mb =
      static_cast<unsigned>(std::clamp<uint64_t>(limits.max_memory >> 20, 1, UINT32_MAX));
  raw->params.output_bps = 16;
  raw->params.user_flip = 0;
  raw->params.use_camera_wb = 1;
  // LibRaw polls this between its stages; a non-zero answer makes it stop with
  // LIBRAW_CANCELLED_BY_CALLBACK.
  libraw_set_progress_handler(
      raw.get(),
      [](void* data, enum LibRaw_progress, int, int) {
        return is_cancelled(*static_cast<const SourceLimits*>(data)) ? 1 : 0;
      },
      const_cast<SourceLimits*>(&limits));
  int rc = libraw_open_buffer(raw.get(), const_cast<char*>(b.data()), b.size());
  if (rc != LIBRAW_SUCCESS) return decode_error("raw", libraw_strerror(rc));
  // LibRaw works on four 16-bit samples per pixel while it develops.
  const uint64_t width = raw->sizes.width, height = raw->sizes.height;
  QM_TRY(check_frame_size("raw", width, height, limits));
  if (width * height * 8 > limits.max_memory)
    return reader_error("raw", "the picture needs more memory than the limit");
  if ((rc = libraw_unpack(raw.get())) == LIBRAW_SUCCESS) rc = libraw_dcraw_process(raw.get());
  if (rc == LIBRAW_CANCELLED_BY_CALLBACK || is_cancelled(limits)) return cancelled_error();
  if (rc != LIBRAW_SUCCESS) return decode_error("raw", libraw_strerror(rc));
  int err = 0;
  std::unique_ptr<libraw_processed_image_t, ImageDeleter> image(libraw_dcraw_make_mem_image(raw.get(), &err));
  if (!image) return decode_error("raw", libraw_strerror(err));
  if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 16 || (image->colors != 3 && image->colors != 1))
    return decode_error("raw", "unexpected developed layout");
  DecodedFrame frame;
  QM_TRY(prepare_frame("raw", image->width, image->height, true, limits, frame));
  const size_t pixels = size_t{frame.width} * frame.height;
  if (image->data_size < pixels * image->colors * 2) return decode_error("raw", "short developed data");
  // 16-bit samples in the machine's byte order, `colors` per pixel.
  const auto* samples = reinterpret_cast<const uint16_t*>(image->data);
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) frame.pixels16[i * 4 + c] = samples[i * image->colors + (image->colors == 3 ? c : 0)];
    frame.pixels16[i * 4 + 3] = 65535;
  }
  frame.grey = image->colors == 1;
  return frame;
}

}  // namespace qm::imgsrc
