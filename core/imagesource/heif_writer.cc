// HEIC through libheif's HEVC encoder (x265 in Debian's build).
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "imagesource/image_writer.h"

namespace qm {

namespace {

// These deleters tie libheif's objects to unique_ptr, so the many error returns in
// encode_heic_samples release whatever exists by then.
struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct OptionsDeleter {
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};

// Thread-safe through the local static, and called by both entry points that need libheif, so
// either may be the first one used.
void init_once() {
  static const bool done = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)done;
}

CoreError heif_error_of(const heif_error& e) {
  return core_error(ErrorCode::engine_failed,
                    std::string("libheif encode: ") + (e.message && *e.message ? e.message : "failed"));
}

// Called by heif_context_write with successive pieces of the file; user is the std::string whose
// address was passed there, and it must stay alive until that call returns.
heif_error append_bytes(heif_context*, const void* data, size_t size, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

// Looks at the fourth sample of each RGBA pixel and stops at the first that is not fully opaque. A
// frame with no pixels counts as opaque.
bool frame_has_alpha(const DecodedFrame& f) {
  if (f.sixteen_bit) {
    for (size_t i = 3; i < f.pixels16.size(); i += 4)
      if (f.pixels16[i] != 65535) return true;
  } else {
    for (size_t i = 3; i < f.pixels8.size(); i += 4)
      if (f.pixels8[i] != 255) return true;
  }
  return false;
}

// Bytes 16 to 19 of an ICC header name the data colour space in four characters, padded with
// spaces, so RGB reads as "RGB " and comparisons must include the space.
std::optional<std::string> icc_colour_space(std::string_view icc) {
  if (icc.size() < 20) return std::nullopt;
  return std::string(icc.substr(16, 4));
}

bool heic_encoder_available() {
  // The plug-ins have to be loaded before asking, or an encoder they supply would not be found.
  init_once();
  return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

// Copies the samples into a libheif image, encodes it, attaches the metadata to the encoded item
// and serialises the context to a string. The pixels are not turned: the orientation is only
// recorded in the file.
Expected<std::string> encode_heic_samples(const DecodedFrame& frame, int quality,
                                          uint16_t orientation, const WriterMetadata& metadata,
                                          bool full_chroma) {
  init_once();
  // The loops below index the sample vector without further checks, so its length must match
  // exactly; 2x2 needs 16 samples.
  const size_t samples = size_t{frame.width} * frame.height * 4;
  if (frame.width == 0 || frame.height == 0 ||
      (frame.sixteen_bit ? frame.pixels16.size() : frame.pixels8.size()) != samples)
    return core_error(ErrorCode::engine_failed, "libheif encode: the samples do not match the size");
  // An opaque frame is encoded as three channels, which saves an alpha image that would say
  // nothing.
  const bool alpha = frame_has_alpha(frame);
  const int channels = alpha ? 4 : 3;
  // 16-bit input is reduced to 10 bits per sample, so this must agree with the 1023 used in the
  // copy loop.
  const int bits = frame.sixteen_bit ? 10 : 8;
  heif_chroma chroma = frame.sixteen_bit
                           ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);

  heif_image* raw_image = nullptr;
  heif_error err = heif_image_create(static_cast<int>(frame.width), static_cast<int>(frame.height),
                                     heif_colorspace_RGB, chroma, &raw_image);
  std::unique_ptr<heif_image, ImageDeleter> image(raw_image);
  if (err.code != heif_error_Ok) return heif_error_of(err);
  err = heif_image_add_plane(image.get(), heif_channel_interleaved, static_cast<int>(frame.width),
                             static_cast<int>(frame.height), bits);
  if (err.code != heif_error_Ok) return heif_error_of(err);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride <= 0) return core_error(ErrorCode::engine_failed, "libheif encode: no plane");
  for (uint32_t y = 0; y < frame.height; ++y) {
    uint8_t* row = plane + size_t{y} * static_cast<size_t>(stride);
    for (uint32_t x = 0; x < frame.width; ++x) {
      // The input has four samples per pixel even when only three are written; the alpha is then
      // skipped.
      const size_t in = (size_t{y} * frame.width + x) * 4;
      for (int c = 0; c < channels; ++c) {
        if (frame.sixteen_bit) {
          // Scales to 10 bits with rounding: 65535 becomes 1023 and 32768 becomes 512.
          const uint32_t v = (uint32_t{frame.pixels16[in + c]} * 1023u + 32767u) / 65535u;
          // Low byte first, as the _LE chroma formats require.
          row[(x * channels + c) * 2] = static_cast<uint8_t>(v & 0xFF);
          row[(x * channels + c) * 2 + 1] = static_cast<uint8_t>(v >> 8);
        } else {
          row[x * channels + c] = frame.pixels8[in + c];
        }
      }
    }
  }
  // The pixels are written as RGB: only an RGB profile describes them.
  if (metadata.icc && icc_colour_space(*metadata.icc) == "RGB ") {
    // Set on the image before encoding, because the encoder takes the profile from there.
    err = heif_image_set_raw_color_profile(image.get(), "prof", metadata.icc->data(), metadata.icc->size());
    if (err.code != heif_error_Ok) return heif_error_of(err);
  }

  std::unique_ptr<heif_context, ContextDeleter> ctx(heif_context_alloc());
  if (!ctx) return core_error(ErrorCode::engine_failed, "libheif encode: out of memory");
  heif_encoder* raw_encoder = nullptr;
  err = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder);
  std::unique_ptr<heif_encoder, EncoderDeleter> encoder(raw_encoder);
  if (err.code != heif_error_Ok) return heif_error_of(err);
  err = heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 0, 100));
  if (err.code != heif_error_Ok) return heif_error_of(err);
  if (full_chroma) {
    // Keeps colour at full resolution; without it the encoder's own chroma setting applies.
    err = heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
    if (err.code != heif_error_Ok) return heif_error_of(err);
  }

  std::unique_ptr<heif_encoding_options, OptionsDeleter> options(heif_encoding_options_alloc());
  if (!options) return core_error(ErrorCode::engine_failed, "libheif encode: out of memory");
  options->save_alpha_channel = alpha ? 1 : 0;
  // Values outside 1 to 8 fall back to 1, upright.
  options->image_orientation =
      static_cast<heif_orientation>(orientation >= 1 && orientation <= 8 ? orientation : 1);
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &raw_handle);
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(raw_handle);
  if (err.code != heif_error_Ok) return heif_error_of(err);
  // Exif and XMP refer to the encoded item through its handle, so they can be added only after
  // encoding, and must be added before the context is written.
  if (metadata.exif && !metadata.exif->empty()) {
    err = heif_context_add_exif_metadata(ctx.get(), handle.get(), metadata.exif->data(),
                                         static_cast<int>(metadata.exif->size()));
    if (err.code != heif_error_Ok) return heif_error_of(err);
  }
  if (metadata.xmp && !metadata.xmp->empty()) {
    err = heif_context_add_XMP_metadata(ctx.get(), handle.get(), metadata.xmp->data(),
                                        static_cast<int>(metadata.xmp->size()));
    if (err.code != heif_error_Ok) return heif_error_of(err);
  }
  std::string out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = append_bytes;
  err = heif_context_write(ctx.get(), &writer, &out);
  if (err.code != heif_error_Ok) return heif_error_of(err);
  return out;
}

}  // namespace qm
