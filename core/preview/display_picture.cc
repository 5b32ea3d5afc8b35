/*
 * Turns a picture file into bytes the web view can show. render_display_picture checks the path,
 * measures the header and either returns the file's own bytes or goes through the display cache to
 * a conversion, where display_pixels decodes, converts colour, turns and fits, and
 * encode_pixels_picture picks JPEG or PNG. Errors in the path check, the metadata call and the
 * read for unchanged serving reach the caller as errors, while a failed conversion gives a Picture
 * with null bytes.
 */
#include "preview/display_picture.h"

#include <lcms2.h>

#include <algorithm>

#include "fs/checked_file.h"
#include "fs/guarded_calls.h"
#include "imagesource/header_size.h"
#include "imagesource/image_source.h"
#include "imagesource/raster/orientation.h"
#include "imagesource/raster/resize.h"
#include "platform/free_memory.h"
#include "preview/file_key.h"
#include "preview/picture_encode.h"
#include "preview/preview_store.h"

namespace qm {

namespace {

// Converts RGB samples described by `icc` to sRGB in place; anything else is left as it is.
void convert_to_srgb(RgbaImage& image, const std::string& icc) {
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!in) return;
  // The transform below uses RGBA layouts on both sides, so a grey or CMYK profile cannot serve as
  // its input.
  if (cmsGetColorSpace(in) != cmsSigRgbData) {
    cmsCloseProfile(in);
    return;
  }
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  const cmsUInt32Number format = image.sixteen_bit() ? TYPE_RGBA_16 : TYPE_RGBA_8;
  // Input and output share one pixel format, which lets each row be converted in place.
  // cmsFLAGS_COPY_ALPHA carries the alpha channel across, as Little CMS does not colour-convert
  // it.
  cmsHTRANSFORM t =
      out ? cmsCreateTransform(in, format, out, format, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA)
          : nullptr;
  if (t) {
    // Counted in samples, not bytes, so one offset serves both depths: a picture 100 pixels wide
    // steps 400 elements per row at 8 or 16 bits.
    const size_t row = size_t{image.width} * 4;
    for (uint32_t y = 0; y < image.height; ++y) {
      if (auto* p = std::get_if<Bits8>(&image.pixels)) {
        uint8_t* r = p->data() + row * y;
        cmsDoTransform(t, r, r, image.width);
      } else if (auto* q = std::get_if<Bits16>(&image.pixels)) {
        uint16_t* r = q->data() + row * y;
        cmsDoTransform(t, r, r, image.width);
      }
    }
    cmsDeleteTransform(t);
  }
  if (out) cmsCloseProfile(out);
  cmsCloseProfile(in);
}

Expected<std::string> read_whole(const AllowedRoots& roots, std::string_view path) {
  return read_allowed(roots, path);
}

// The orientation the shown frame's header records; 1 when none can be read (headers only).
uint16_t recorded_orientation(const std::string& bytes) {
  auto source = image_source_from_bytes(bytes);
  // An unreadable header counts as upright, so render_display_picture serves such a file
  // unchanged.
  if (!source) return 1;
  const auto props = image_source_pixel_size(*source, pick_primary_frame(*source));
  return props ? props->orientation : 1;
}

}  // namespace

std::optional<std::string> served_unchanged_mime(FileFormat format) {
  // Stopped before the lookup, so these two are converted whatever type preview_mime_type names
  // for them.
  if (format == FileFormat::heic || format == FileFormat::tiff) return std::nullopt;
  return preview_mime_type(format);
}

Expected<DisplayPixels> display_pixels(std::string bytes, std::uint32_t max_edge, bool reduce) {
  SourceLimits limits;
  if (reduce) limits.reduce_to = max_edge;
  QM_ASSIGN_OR_RETURN(ImageSource source, open_image_source(std::move(bytes), std::nullopt, limits));
  const size_t index = pick_primary_frame(source);
  const auto props = image_source_pixel_size(source, index);
  QM_ASSIGN_OR_RETURN(DecodedFrame frame, decode_frame(source, index, limits));
  DisplayPixels out;
  out.image.width = frame.width;
  out.image.height = frame.height;
  out.image.grey = frame.grey;
  if (frame.sixteen_bit)
    out.image.pixels = std::move(frame.pixels16);
  else
    out.image.pixels = std::move(frame.pixels8);
  // A missing colour model counts as RGB. With any other model the embedded profile is ignored and
  // the decoded samples stay as they are.
  const std::string model = props && props->color_model ? *props->color_model : "RGB";
  if (frame.icc && model == "RGB") convert_to_srgb(out.image, *frame.icc);
  out.image = orient_upright(std::move(out.image), frame.orientation);
  QM_ASSIGN_OR_RETURN(std::optional<RgbaImage> fitted, resize_pixels(out.image, max_edge));
  // No value from resize_pixels leaves the turned image as it is.
  if (fitted) out.image = std::move(*fitted);
  // The header's alpha flag decides when it could be read; pixels are scanned only without it. A
  // picture with an alpha channel but solid pixels therefore counts as not opaque and becomes a
  // PNG.
  out.opaque = props ? !props->has_alpha : !has_translucent_pixel(out.image);
  return out;
}

Picture encode_pixels_picture(const DisplayPixels& pixels, int jpeg_quality,
                              std::uint64_t jpeg_above) {
  const RgbaImage& image = pixels.image;
  // Widened before multiplying, as 70,000 × 70,000 would wrap in 32 bits. The bound is exclusive:
  // at the default limit, an opaque picture of 6,000 × 4,000 has exactly 24,000,000 pixels and
  // stays PNG.
  if (pixels.opaque && uint64_t{image.width} * image.height > jpeg_above) {
    auto jpeg = encode_jpeg_picture(image, jpeg_quality);
    if (!jpeg.ok() || jpeg->empty()) return Picture{nullptr, "image/jpeg"};
    return make_picture(std::move(*jpeg), "image/jpeg");
  }
  auto png = encode_png_picture(image, !pixels.opaque);
  if (!png.ok() || png->empty()) return Picture{nullptr, "image/png"};
  return make_picture(std::move(*png), "image/png");
}

Picture display_picture_from_bytes(std::string bytes, const DisplayLimits& limits) {
  // Without `reduce` the decoder gets no target size, so the fitting to max_side happens after the
  // decode.
  auto pixels = display_pixels(std::move(bytes), limits.max_side, false);
  if (!pixels.ok()) return Picture{nullptr, "image/png"};
  return encode_pixels_picture(*pixels, kDisplayJpegQuality, limits.jpeg_pixels);
}

Picture encode_display_picture(const AllowedRoots& roots, const std::filesystem::path& path) {
  auto bytes = read_whole(roots, path.native());
  if (!bytes.ok()) return Picture{nullptr, "image/png"};
  return display_picture_from_bytes(std::move(*bytes));
}

Expected<Picture> render_display_picture(PictureState& pictures, const AllowedRoots& roots,
                                         std::string_view path, FileFormat format) {
  QM_ASSIGN_OR_RETURN(std::filesystem::path resolved, check_allowed_path(roots, path));
  QM_ASSIGN_OR_RETURN(FileMetadata meta, guarded_metadata(roots, resolved.native()));

  // Stays empty when the file cannot be opened, its head cannot be read or no size is found there;
  // none of these is an error here.
  std::optional<uint64_t> largest;
  if (auto file = CheckedFile::open(roots, resolved.native()); file.ok()) {
    if (auto head = file->read_head(kDisplayMeasureHead); head.ok()) {
      const HeaderSize size = read_header_size(*head);
      if (size.status == HeaderSizeStatus::found)
        largest = std::max(size.size.width, size.size.height);
    }
  }

  const std::string key = file_key(resolved, meta);
  std::optional<std::string> bytes;
  // An unknown size counts as within the limit, while a JPEG 20,000 pixels wide exceeds 16,384 and
  // is converted. The bytes are kept outside this block so that a turned picture need not be read
  // twice.
  if (auto mime = served_unchanged_mime(format); mime && (!largest || *largest <= kDisplayMaxSide)) {
    QM_ASSIGN_OR_RETURN(bytes, read_whole(roots, resolved.native()));
    // The web view ignores the turn WebP EXIF, AVIF irot/imir and PNG eXIf record: a turned
    // picture is served upright through the conversion, whatever its format.
    if (recorded_orientation(*bytes) == 1) return make_picture(std::move(*bytes), *mime);
  }

  // Files served unchanged have returned by now, so only conversions are looked up and stored.
  if (auto hit = lru_get(pictures.display_cache, key)) return *hit;
  Picture made = bytes ? display_picture_from_bytes(std::move(*bytes))
                       : encode_display_picture(roots, resolved);
  // A Picture without bytes is stored too, so a file that failed to convert is not tried again
  // while its entry and key last.
  lru_put(pictures.display_cache, key, made, kDisplayCacheBudget);
  // The conversion's decoder and encoder buffers are freed by now: their pages go back rather
  // than stay in this thread's arena.
  release_free_memory();
  return made;
}

}  // namespace qm
