// HEIC/HEIF through libheif: the top-level images, their stored size, alpha and bit depth. The
// primary's orientation and the gain map come from our own reader of the item metadata.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/decoder_fault.h"
#include "imagesource/signature.h"
#include "imagesource/isobmff.h"
#include "imagesource/raster/orientation.h"

namespace qm::imgsrc {

namespace {

// The deleters in this group let unique_ptr own libheif's C objects, so each early return below
// releases what was already obtained. A unique_ptr holding null does not call its deleter, so a
// failed call that left the pointer null needs no special case.
struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// The function-local static makes the first caller run heif_init while concurrent callers wait for
// it; later calls cost only a check. open_heif calls this first, so both the info and the decode
// path have the plug-ins loaded.
void init_libheif_once() {
  static const bool done = [] {
    heif_init(nullptr);  // loads the codec plug-ins; counted, never undone for the process
    return true;
  }();
  (void)done;
}

// A libheif error's code and, where a row words it apart, its subcode (kHeifAnySub: every other).
struct HeifKey {
  int code;
  int sub;
  bool operator==(const HeifKey&) const = default;
};
// libheif's subcodes are not negative, so -1 cannot be mistaken for a real one.
constexpr int kHeifAnySub = -1;

using D = FaultWords;
constexpr Fault kHeifDamaged = Fault::damaged;
constexpr int kHeifInvalid = heif_error_Invalid_input;
constexpr std::string_view kHeifBoxMissing = "a part the picture needs is missing";

// Maps libheif's code and subcode to a fault and its wording. A row with a real subcode is the
// precise answer, and the kHeifAnySub row of the same code is the fallback that heif_failure asks
// for second. A new subcode therefore needs a row only when it deserves words of its own.
constexpr FaultRow<HeifKey> kLibheifFaults[] = {
    {{kHeifInvalid, heif_suberror_End_of_data}, D{Fault::cut_short, ""}},
    {{kHeifInvalid, heif_suberror_Invalid_box_size}, D{kHeifDamaged, "a box's size is wrong"}},
    {{kHeifInvalid, heif_suberror_No_ftyp_box}, D{kHeifDamaged, "it does not begin as a HEIF file does"}},
    {{kHeifInvalid, heif_suberror_No_meta_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_hdlr_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_pitm_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_iloc_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_iinf_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_iprp_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_ipco_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_ipma_box}, D{kHeifDamaged, kHeifBoxMissing}},
    {{kHeifInvalid, heif_suberror_No_hvcC_box}, D{kHeifDamaged, "the codec's set-up is missing"}},
    {{kHeifInvalid, heif_suberror_No_item_data}, D{kHeifDamaged, "the picture data is missing"}},
    {{kHeifInvalid, heif_suberror_No_or_invalid_primary_item}, D{kHeifDamaged, "its main picture is missing"}},
    {{kHeifInvalid, heif_suberror_Missing_grid_images}, D{kHeifDamaged, "tiles of the picture are missing"}},
    {{kHeifInvalid, heif_suberror_Invalid_grid_data}, D{kHeifDamaged, "its tile grid is invalid"}},
    {{kHeifInvalid, heif_suberror_Invalid_image_size}, D{kHeifDamaged, "its size is invalid"}},
    {{kHeifInvalid, kHeifAnySub}, D{kHeifDamaged, ""}},
    {{heif_error_Memory_allocation_error, heif_suberror_Security_limit_exceeded},
     D{Fault::too_large, "it is over the decoder's limits"}},
    {{heif_error_Memory_allocation_error, kHeifAnySub}, D{Fault::no_memory, ""}},
    {{heif_error_Unsupported_filetype, kHeifAnySub}, D{Fault::unsupported, "its kind of HEIF file"}},
    {{heif_error_Unsupported_feature, heif_suberror_Unsupported_codec}, D{Fault::unsupported, "its codec"}},
    {{heif_error_Unsupported_feature, heif_suberror_Unsupported_bit_depth},
     D{Fault::unsupported, "its bit depth"}},
    {{heif_error_Unsupported_feature, kHeifAnySub}, D{Fault::unsupported, ""}},
    {{heif_error_Decoder_plugin_error, kHeifAnySub}, D{kHeifDamaged, "the picture data cannot be decoded"}},
};

// libheif's failure in plain words, its message kept as the detail.
CoreError heif_failure(const heif_error& e, ErrorCode code = ErrorCode::unsupported) {
  const std::span<const FaultRow<HeifKey>> rows(kLibheifFaults);
  // The exact pair is tried first and the code alone second. For example, Invalid_input with a
  // subcode that has no row comes back unreadable, and the second lookup then finds the general
  // damaged row. A code with no row at all stays unreadable after both.
  FaultWords words = fault_by_code(rows, HeifKey{e.code, e.subcode});
  if (words.fault == Fault::unreadable) words = fault_by_code(rows, HeifKey{e.code, kHeifAnySub});
  return decoder_fault(code, "HEIC", words, "libheif", e.message ? e.message : "unreadable file");
}

}  // namespace

// ISO base-media file whose brands name a HEIF still image or sequence (AVIF has its own row).
bool sniff_heic(std::string_view b) {
  // Only the major brand is compared here, against the list in the HEIC signature row; without a
  // readable major brand the answer is false.
  const auto major = ftyp_major_brand(b);
  return major && brand_in(*major, format_signature(ImageType::heic).major_brands);
}

namespace {

using HeifContext = std::unique_ptr<heif_context, ContextDeleter>;

// A context over the bytes, which must outlive it (they are not copied).
Expected<HeifContext> open_heif(std::string_view b) {
  // Order matters: the library is initialised before the context is allocated, and the context is
  // owned before the read, so a failed read frees it on return.
  init_libheif_once();
  HeifContext ctx(heif_context_alloc());
  if (!ctx) return reader_error("heic", "out of memory");
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), b.data(), b.size(), nullptr);
  if (err.code != heif_error_Ok) return heif_failure(err);
  return ctx;
}

}  // namespace

// Lists the top-level images in libheif's order and describes each one without decoding pixels.
// The position in that list is the frame index that decode_heic_frame later takes, so an image
// that cannot be described still gets an entry, only without properties.
Expected<SourceInfo> read_heic_info(std::string_view b, const SourceLimits& limits) {
  QM_ASSIGN_OR_RETURN(HeifContext ctx, open_heif(b));

  const int count = heif_context_get_number_of_top_level_images(ctx.get());
  if (count <= 0) return reader_error("heic", "no image in the file");
  // The count comes from the file, so it is held to the frame limit before the ID vector is sized
  // from it.
  if (static_cast<uint64_t>(count) > limits.max_frames) return reader_error("heic", "too many images");
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  heif_context_get_list_of_top_level_image_IDs(ctx.get(), ids.data(), count);
  heif_item_id primary_id = 0;
  heif_error err = heif_context_get_primary_image_ID(ctx.get(), &primary_id);
  if (err.code != heif_error_Ok) return heif_failure(err);

  // Parsed once from the same bytes; its orientation and gain map are given to the primary image
  // alone.
  const HeifMeta meta = read_heif_meta(b);
  SourceInfo info;
  info.type = ImageType::heic;
  for (size_t i = 0; i < ids.size(); ++i) {
    heif_image_handle* raw = nullptr;
    err = heif_context_get_image_handle(ctx.get(), ids[i], &raw);
    // Ownership is taken before the error is looked at, so the handle is released on both
    // outcomes.
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(raw);
    FrameInfo frame;
    if (err.code == heif_error_Ok && handle) {
      // The ispe size is that of the stored picture, before rotation or cropping, which matches a
      // decode that ignores transformations. The handle's ordinary size is used only if either
      // ispe side is not positive.
      int width = heif_image_handle_get_ispe_width(handle.get());
      int height = heif_image_handle_get_ispe_height(handle.get());
      if (width <= 0 || height <= 0) {
        width = heif_image_handle_get_width(handle.get());
        height = heif_image_handle_get_height(handle.get());
      }
      // An image over the size limits is not an error here; its frame simply stays without
      // properties, and the loop goes on.
      if (width > 0 && height > 0 && check_frame_size("heic", width, height, limits).ok()) {
        FrameProperties p;
        p.width = static_cast<uint32_t>(width);
        p.height = static_cast<uint32_t>(height);
        const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
        if (bits > 0) p.depth = static_cast<uint32_t>(bits);
        p.has_alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
        p.color_model = "RGB";
        if (ids[i] == primary_id) p.orientation = meta.orientation;
        frame.properties = std::move(p);
      }
    }
    // Done even when the handle failed, so that the check after the loop looks at the right frame.
    if (ids[i] == primary_id) {
      info.primary = i;
      frame.gain_map = meta.gain_map;
    }
    // Pushed in every pass to keep info.frames and ids in step.
    info.frames.push_back(std::move(frame));
  }
  // Secondary images may lack properties, but the file is refused when the primary does.
  if (!info.frames[info.primary].properties)
    return reader_error("heic", "the primary image is unreadable");
  return info;
}

// Decodes one image into RGBA in its stored layout, 8 or 16 bits per sample. The index counts
// top-level images as read_heic_info listed them, and props should be that frame's properties: its
// size determines the buffer and its orientation steers the fallback decode. The context is opened
// again from the bytes, so nothing is carried over from the info call.
Expected<DecodedFrame> decode_heic_frame(std::string_view b, size_t index, const FrameProperties& props,
                                   const SourceLimits& limits) {
  QM_ASSIGN_OR_RETURN(HeifContext ctx, open_heif(b));
  const int count = heif_context_get_number_of_top_level_images(ctx.get());
  // Checked before the cast index is used on ids, which also covers a file that lists no images.
  if (count <= 0 || index >= static_cast<size_t>(count)) return reader_error("heic", "no such frame");
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  heif_context_get_list_of_top_level_image_IDs(ctx.get(), ids.data(), count);
  heif_image_handle* raw_handle = nullptr;
  heif_error err = heif_context_get_image_handle(ctx.get(), ids[index], &raw_handle);
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(raw_handle);
  if (err.code != heif_error_Ok) return heif_failure(err);

  // The stored picture: transformations are reported as the orientation, never applied.
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  // Anything deeper than 8 bits takes the 16-bit path, so a 10-bit picture keeps its precision.
  const bool sixteen = bits > 8;
  DecodedFrame frame;
  // The output is allocated from the declared size, before decoding, so a frame over the limits is
  // refused without the cost of a decode.
  QM_TRY(prepare_frame("heic", props.width, props.height, sixteen, limits, frame));
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  if (!options) return reader_error("heic", "out of memory");
  options->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  const heif_chroma chroma = sixteen ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, options.get());
  // libheif 1.15 cannot convert some rotated pictures while it ignores their rotation: the
  // picture as shown is decoded instead and turned back into its stored layout below.
  uint16_t turned = 1;
  // The second attempt makes sense only for a picture that has an orientation to undo; with
  // orientation 1 the first error is reported as it is.
  if (err.code != heif_error_Ok && props.orientation != 1) {
    options->ignore_transformations = 0;
    err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, options.get());
    turned = props.orientation;
  }
  std::unique_ptr<heif_image, ImageDeleter> image(raw_image);
  if (err.code != heif_error_Ok) return heif_failure(err);
  // Orientations 5 to 8 exchange the sides. A stored 4000x3000 picture with orientation 6 is
  // decoded as shown, 3000x4000, so the expected width is frame.height.
  const bool swapped = turned >= 5;
  const uint32_t width = swapped ? frame.height : frame.width, height = swapped ? frame.width : frame.height;
  // The copy loops below trust these sizes both for reading the plane and for writing the frame
  // buffer; a mismatch would run past one of them.
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != static_cast<int>(width) ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != static_cast<int>(height))
    return decode_error("heic", "the decoded size differs from the header");
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride <= 0) return decode_error("heic", "no decoded pixels");
  // Four samples per pixel. The plane's rows are stride bytes apart and may be padded, while the
  // frame's rows are packed, so the copy goes row by row.
  const size_t row_samples = size_t{width} * 4;
  if (sixteen) {
    // Samples of `bits` bits in 16-bit little-endian words, rescaled to the full 16-bit range.
    const int plane_bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
    // The largest sample value, 1023 for 10 bits. A depth outside 1 to 16 is treated as 16, which
    // keeps the shift in range and max above zero for the division.
    const uint32_t max = (1u << (plane_bits > 0 && plane_bits <= 16 ? plane_bits : 16)) - 1;
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = plane + size_t{y} * static_cast<size_t>(stride);
      for (size_t i = 0; i < row_samples; ++i) {
        // Clamping to max keeps stray high bits from pushing the rescaled value beyond 16 bits.
        const uint32_t v = std::min<uint32_t>(row[2 * i] | (row[2 * i + 1] << 8), max);
        // Adding max / 2 rounds to nearest: with 10 bits, 512 becomes 32800 and 1023 becomes
        // 65535. Even with v and max at 65535 the sum fits in 32 unsigned bits.
        frame.pixels16[y * row_samples + i] = static_cast<uint16_t>((v * 65535u + max / 2) / max);
      }
    }
  } else {
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(frame.pixels8.data() + y * row_samples, plane + size_t{y} * static_cast<size_t>(stride), row_samples);
  }
  if (turned != 1) {
    // The inverse of each orientation's turn: 6 and 8 undo each other, the rest undo themselves.
    const uint16_t inverse = turned == 6 ? 8 : turned == 8 ? 6 : turned;
    // The image is given the size as shown, because that is how its rows are laid out at this
    // point. The turn brings it back to frame.width by frame.height, so those two fields need no
    // change. The pixels are moved out and back to avoid a copy.
    RgbaImage shown;
    shown.width = width;
    shown.height = height;
    if (sixteen)
      shown.pixels = std::move(frame.pixels16);
    else
      shown.pixels = std::move(frame.pixels8);
    RgbaImage stored = orient_upright(std::move(shown), inverse);
    if (sixteen)
      frame.pixels16 = std::move(std::get<Bits16>(stored.pixels));
    else
      frame.pixels8 = std::move(std::get<Bits8>(stored.pixels));
  }
  // An nclx profile is a set of colour codes and not ICC data, so it is left out. A profile that
  // cannot be read does not fail the decode; the frame just carries no ICC.
  const size_t icc_size = heif_image_handle_get_raw_color_profile_size(handle.get());
  if (icc_size > 0 && heif_image_handle_get_color_profile_type(handle.get()) != heif_color_profile_type_nclx) {
    std::string icc(icc_size, '\0');
    if (heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok)
      frame.icc = std::move(icc);
  }
  return frame;
}

}  // namespace qm::imgsrc
