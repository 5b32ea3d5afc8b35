// Pictures made in the test with the codec libraries, plus byte-level helpers to splice chunks.
#pragma once

#include <avif/avif.h>
#include <gif_lib.h>
#include <jxl/encode.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/gif_bytes.h"
#include "support/plain_jpeg.h"

namespace qm::test {

inline void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
inline void put_le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put_le32(std::string& out, uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}
inline void put_le24(std::string& out, uint32_t v) {
  put_le16(out, v & 0xFFFF);
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
}

inline uint32_t crc32_of(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One PNG chunk with its length and CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_be32(out, crc32_of(body));
  return out;
}

// Inserts `chunk` before the first chunk of type `before` ("IDAT", "IEND").
inline std::string png_insert_before(const std::string& png, std::string_view before,
                                     const std::string& chunk) {
  size_t off = 8;
  while (off + 8 <= png.size()) {
    const uint32_t len = (uint32_t(uint8_t(png[off])) << 24) | (uint32_t(uint8_t(png[off + 1])) << 16) |
                         (uint32_t(uint8_t(png[off + 2])) << 8) | uint32_t(uint8_t(png[off + 3]));
    if (png.compare(off + 4, 4, before) == 0) return png.substr(0, off) + chunk + png.substr(off);
    off += 12 + len;
  }
  throw std::runtime_error("chunk not found");
}

// PNG through libpng's simplified writer. `format` is a PNG_FORMAT_* value; colour-mapped formats
// write a palette (and tRNS when the map has alpha).
inline std::string make_png(uint32_t w, uint32_t h, uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  const bool mapped = (format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  std::vector<uint8_t> colormap;
  if (mapped) {
    image.colormap_entries = 2;
    colormap = {255, 0, 0, 255, 0, 0, 255, 0};  // opaque red, transparent blue
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 2;
  } else {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0,
                                       mapped ? colormap.data() : nullptr))
    throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                 mapped ? colormap.data() : nullptr))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

// GIF through giflib: `frames` images of w × h; the first frame's graphic control extension marks
// colour 0 transparent when `transparent`.
inline std::string make_gif(int w, int h, int frames, bool transparent) {
  std::vector<GifImageSpec> images;
  for (int f = 0; f < frames; ++f) {
    GifImageSpec s = gif_rect(0, 0, w, h);
    s.transparent = (transparent && f == 0) ? 0 : NO_TRANSPARENT_COLOR;
    s.indices.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) s.indices[size_t(y) * w + x] = uint8_t((x + y + f) & 1);
    images.push_back(std::move(s));
  }
  return write_gif(w, h, {{0, 0, 0}, {255, 255, 255}}, images);
}

// A camera-like JPEG through libjpeg (mozjpeg's plain profile: sequential, standard tables), with
// optional APPn segments written right after SOI/APP0.
struct JpegSegmentSpec {
  int marker;  // JPEG_APP0 + n
  std::string data;
};
inline std::string make_jpeg(int w, int h, const std::vector<JpegSegmentSpec>& segments = {},
                             bool noise = false) {
  std::vector<uint8_t> samples(static_cast<size_t>(w) * h * 3);
  const size_t stride = static_cast<size_t>(w) * 3;
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (size_t i = 0; i < stride; ++i) {
      seed = seed * 1103515245u + 12345u;
      samples[y * stride + i] =
          noise ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(i + y);
    }
  PlainJpegOptions o;
  o.quality = 95;
  for (const auto& s : segments) o.segments.emplace_back(s.marker, s.data);
  return plain_jpeg(samples.data(), w, h, 3, JCS_RGB, o);
}

// WebP through libwebp: lossless RGBA (VP8L, alpha bit set when `alpha`) or lossy RGB ("VP8 ").
inline std::string make_webp(int w, int h, bool lossless, bool alpha) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? (alpha ? (i / 4) % 256 : 255) : i % 251;
  uint8_t* out = nullptr;
  // The lossy call reads the RGBA buffer as RGB rows of w × 3 bytes (it is large enough).
  const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                               : WebPEncodeRGB(rgba.data(), w, h, w * 3, 80, &out);
  if (size == 0) throw std::runtime_error("webp encode");
  std::string s(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return s;
}

// An animated WebP put together by hand: VP8X (animation flag), ANIM, and one ANMF per frame
// wrapping the bitstream chunk of a still WebP of the canvas size.
inline std::string make_animated_webp(int w, int h, int frames) {
  const std::string still = make_webp(w, h, true, false);
  const std::string bitstream = still.substr(12);  // the "VP8L" chunk
  auto chunk = [](std::string_view tag, const std::string& data) {
    std::string c(tag);
    put_le32(c, static_cast<uint32_t>(data.size()));
    c += data;
    if (data.size() % 2) c.push_back('\0');
    return c;
  };
  std::string vp8x;
  vp8x.push_back(0x02);  // animation
  vp8x.append(3, '\0');
  put_le24(vp8x, w - 1);
  put_le24(vp8x, h - 1);
  std::string anim;
  put_le32(anim, 0);
  put_le16(anim, 0);
  std::string body = "WEBP" + chunk("VP8X", vp8x) + chunk("ANIM", anim);
  for (int f = 0; f < frames; ++f) {
    std::string anmf;
    put_le24(anmf, 0);
    put_le24(anmf, 0);
    put_le24(anmf, w - 1);
    put_le24(anmf, h - 1);
    put_le24(anmf, 100);
    anmf.push_back('\0');
    anmf += bitstream;
    body += chunk("ANMF", anmf);
  }
  std::string out = "RIFF";
  put_le32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// A still lossless WebP in the extended layout: VP8X (EXIF flag), the bitstream, then an EXIF
// chunk holding `exif` (a TIFF header and directory), where cameras and editors put it.
inline std::string make_webp_with_exif(int w, int h, const std::string& exif) {
  const std::string bitstream = make_webp(w, h, true, false).substr(12);  // the "VP8L" chunk
  std::string vp8x;
  vp8x.push_back(0x08);  // EXIF
  vp8x.append(3, '\0');
  put_le24(vp8x, w - 1);
  put_le24(vp8x, h - 1);
  std::string body = "WEBPVP8X";
  put_le32(body, static_cast<uint32_t>(vp8x.size()));
  body += vp8x + bitstream + "EXIF";
  put_le32(body, static_cast<uint32_t>(exif.size()));
  body += exif;
  if (exif.size() % 2) body.push_back('\0');
  std::string out = "RIFF";
  put_le32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// A TIFF written by libtiff with `pages` RGB(A) pages of w × h, each with `orientation`.
inline void write_tiff(const std::string& path, uint32_t w, uint32_t h, int pages, bool alpha,
                       uint16_t orientation = ORIENTATION_TOPLEFT) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("tiff open");
  const uint16_t spp = alpha ? 4 : 3;
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    if (alpha) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<uint8_t> row(static_cast<size_t>(w) * spp, 0x80);
    for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// A linear (demosaiced) DNG written by libtiff, with TIFF orientation `orientation`. LibRaw
// refuses raws under 22 pixels a side.
inline void write_dng(const std::string& path, uint32_t w, uint32_t h, uint16_t orientation) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("dng open");
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);  // LinearRaw
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_MAKE, "Quillmark");
  TIFFSetField(t, TIFFTAG_MODEL, "Test");
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  static const uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Quillmark Test");
  std::vector<uint16_t> row(size_t{w} * 3, 20000);
  for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
  TIFFClose(t);
}

// An MPF-indexed JPEG: `primary` gets an APP2 "MPF" index naming `secondary`, appended after it.
inline std::string make_mpf_jpeg(int w, int h, const std::string& secondary, bool noise) {
  // MPF block: big-endian TIFF header, IFD0 with one entry (MP Entry, 2 × 16 bytes).
  std::string mpf("MPF\0", 4);
  mpf += std::string("MM\0*", 4);
  put_be32(mpf, 8);
  mpf += std::string("\x00\x01", 2);                   // one IFD entry
  mpf += std::string("\xB0\x02\x00\x07", 4);          // tag B002, UNDEFINED
  put_be32(mpf, 32);                                    // two entries of 16 bytes
  put_be32(mpf, 8 + 2 + 12 + 4);                        // they follow the IFD
  put_be32(mpf, 0);                                     // no next IFD
  for (int i = 0; i < 2; ++i) {
    put_be32(mpf, i == 0 ? 0x20030000u : 0);            // attributes
    put_be32(mpf, i == 0 ? 0 : static_cast<uint32_t>(secondary.size()));
    put_be32(mpf, 0);                                   // offset, patched below
    put_be32(mpf, 0);
  }
  std::string primary = make_jpeg(w, h, {{JPEG_APP0 + 2, mpf}}, noise);
  const size_t base = primary.find(std::string("MPF\0", 4)) + 4;  // the TIFF header
  const uint32_t offset = static_cast<uint32_t>(primary.size() - base);
  std::string patch;
  put_be32(patch, offset);
  primary.replace(base + 26 + 16 + 8, 4, patch);
  return primary + secondary;
}

inline std::string xmp_segment(std::string_view body) {
  return std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(body);
}

// HEIC with an alpha plane through libheif, showing w × h with `orientation` (libheif stores the
// picture turned back and writes irot and imir boxes); empty when no HEVC encoder is present.
inline std::string make_heic_with_alpha(int w, int h, uint16_t orientation = 1) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code != heif_error_Ok) {
    heif_context_free(ctx);
    return {};
  }
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 4; ++x) p[y * stride + x] = (x % 4 == 3) ? (x < w * 2 ? 0 : 255) : (x * 3 + y) & 0xFF;
  heif_encoder_set_lossy_quality(enc, 80);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = static_cast<heif_orientation>(orientation);
  heif_error err = heif_context_encode_image(ctx, img, enc, options, nullptr);
  heif_encoding_options_free(options);
  std::string out;
  if (err.code == heif_error_Ok) {
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
      static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    heif_context_write(ctx, &writer, &out);
  }
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

// `heif` with every "ispe" box (the stated size of an image) saying w × h.
inline std::string heif_stating(std::string heif, uint32_t w, uint32_t h) {
  for (size_t at = heif.find("ispe"); at != std::string::npos; at = heif.find("ispe", at + 4)) {
    std::string sides;
    put_be32(sides, w);
    put_be32(sides, h);
    heif.replace(at + 8, 8, sides);
  }
  return heif;
}

// AVIF through libavif: `frames` frames (an "avis" sequence when more than one), with an alpha
// plane when `alpha`. Empty when no AV1 encoder is present.
inline std::string make_avif(uint32_t w, uint32_t h, int frames, bool alpha) {
  if (!avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE)) return {};
  avifImage* image = avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;  // RGBA input makes an alpha plane
  avifRGBImageAllocatePixels(&rgb);
  const uint32_t channels = alpha ? 4 : 3;
  for (uint32_t i = 0; i < w * h * channels; ++i) rgb.pixels[i] = (alpha && i % 4 == 3) ? 0 : 200;
  avifImageRGBToYUV(image, &rgb);
  avifEncoder* enc = avifEncoderCreate();
  enc->speed = AVIF_SPEED_FASTEST;
  std::string out;
  avifRWData data = AVIF_DATA_EMPTY;
  bool ok = true;
  for (int f = 0; f < frames && ok; ++f)
    ok = avifEncoderAddImage(enc, image, 1, frames == 1 ? AVIF_ADD_IMAGE_FLAG_SINGLE : AVIF_ADD_IMAGE_FLAG_NONE) ==
         AVIF_RESULT_OK;
  if (ok && avifEncoderFinish(enc, &data) == AVIF_RESULT_OK)
    out.assign(reinterpret_cast<const char*>(data.data), data.size);
  avifRWDataFree(&data);
  avifEncoderDestroy(enc);
  avifRGBImageFreePixels(&rgb);
  avifImageDestroy(image);
  return out;
}

// JPEG XL through libjxl: a lossless 8-bit RGB(A) still.
inline std::string make_jxl(uint32_t w, uint32_t h, bool alpha) {
  JxlEncoder* enc = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = w;
  info.ysize = h;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.uses_original_profile = JXL_TRUE;
  if (alpha) {
    info.num_extra_channels = 1;
    info.alpha_bits = 8;
  }
  JxlEncoderSetBasicInfo(enc, &info);
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  JxlEncoderSetColorEncoding(enc, &colour);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  const uint32_t channels = alpha ? 4 : 3;
  std::vector<uint8_t> pixels(size_t{w} * h * channels);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 5);
  JxlPixelFormat format{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size());
  JxlEncoderCloseInput(enc);
  std::string out(4096, '\0');
  size_t used = 0;
  for (;;) {
    uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t avail = out.size() - used;
    const JxlEncoderStatus st = JxlEncoderProcessOutput(enc, &next, &avail);
    used = out.size() - avail;
    if (st != JXL_ENC_NEED_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  JxlEncoderDestroy(enc);
  return out;
}

}  // namespace qm::test
