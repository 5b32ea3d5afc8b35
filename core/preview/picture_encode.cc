#include "preview/picture_encode.h"

#include <png.h>
#include <stdio.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>

namespace qm {

namespace {

std::vector<uint8_t> rgba8(const RgbaImage& image) {
  if (const auto* p = image.bits8()) return *p;
  return pixels_to_8bit(image);
}

void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void png_flush_nothing(png_structp) {}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

}  // namespace

Expected<std::string> encode_png_picture(const RgbaImage& image, bool keep_alpha) {
  if (image.width == 0 || image.height == 0)
    return core_error(ErrorCode::engine_failed, "png: image has no pixels");
  const std::vector<uint8_t> px = rgba8(image);
  std::vector<uint8_t> rgb;
  if (!keep_alpha) {
    rgb.resize(size_t{image.width} * image.height * 3);
    for (size_t i = 0, n = size_t{image.width} * image.height; i < n; ++i) {
      rgb[i * 3] = px[i * 4];
      rgb[i * 3 + 1] = px[i * 4 + 1];
      rgb[i * 3 + 2] = px[i * 4 + 2];
    }
  }
  const uint8_t* rows = keep_alpha ? px.data() : rgb.data();
  const size_t stride = size_t{image.width} * (keep_alpha ? 4 : 3);

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return core_error(ErrorCode::engine_failed, "png: cannot start the encoder");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return core_error(ErrorCode::engine_failed, "png: the encoder failed");
  }
  png_set_write_fn(png, &out, png_write_to_string, png_flush_nothing);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, image.width, image.height, 8,
               keep_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(rows + stride * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Expected<std::string> encode_jpeg_picture(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0)
    return core_error(ErrorCode::engine_failed, "jpeg: image has no pixels");
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return core_error(ErrorCode::engine_failed, "jpeg: image too large");
  const std::vector<uint8_t> px = rgba8(image);

  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_exit;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return core_error(ErrorCode::engine_failed, std::string("jpeg: ") + err.text);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t{image.width} * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace qm
