// The JPEG codec is mozjpeg with its default profile, and it lives beside the system's
// libjpeg-turbo (which libtiff and poppler load) without either taking the other's symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "imagesource/libjpeg_glue.h"
#include "support/jpeg_bytes.h"
#include "support/hand_written_pdf.h"
#include "support/plain_jpeg.h"
#include "imagesource/image_source.h"
#include "platform/pdf_renderer.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qm {
namespace {

RgbaImage photo(uint32_t w, uint32_t h) {
  Bits8 px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      test::photo_pixel(x, y, p);
      p[3] = 255;
    }
  return RgbaImage{std::move(px), w, h, false};
}

// The photo's red samples as a grey picture.
RgbaImage grey_photo(uint32_t w, uint32_t h) {
  RgbaImage grey = photo(w, h);
  Bits8& px = std::get<Bits8>(grey.pixels);
  for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = px[i];
  grey.grey = true;
  return grey;
}

// Mean absolute difference of the colour samples of two RGBA8 buffers of w × h, leaving out a
// border of `margin` pixels.
double mean_difference(const uint8_t* a, const uint8_t* b, uint32_t w, uint32_t h, uint32_t margin = 0) {
  double sum = 0;
  size_t n = 0;
  for (uint32_t y = margin; y + margin < h; ++y)
    for (uint32_t x = margin; x + margin < w; ++x)
      for (int k = 0; k < 3; ++k, ++n) {
        const size_t i = (size_t{y} * w + x) * 4 + k;
        sum += std::abs(int(a[i]) - int(b[i]));
      }
  return sum / double(n);
}

// libjpeg's plain profile (no trellis, the standard tables) with optimised Huffman tables and
// the standard progressive scans: `cjpeg -optimize -progressive` of libjpeg-turbo.
std::string plain_progressive(const RgbaImage& image, int quality, bool full_chroma) {
  return test::plain_jpeg(image, {.quality = quality, .force_baseline = false, .progressive = true,
                                  .optimize = true, .full_chroma = full_chroma});
}

// The payload of the first segment with marker byte `code`; empty when there is none.
std::string first_segment(const std::string& jpeg, uint8_t code) {
  for (const auto& [marker, payload] : test::jpeg_segments_of(jpeg))
    if (marker == code) return payload;
  return {};
}

// Every segment of one kind, in order.
std::string all_segments(const std::string& jpeg, uint8_t code) {
  std::string out;
  for (const auto& [marker, payload] : test::jpeg_segments_of(jpeg))
    if (marker == code) out += payload;
  return out;
}

TEST(Mozjpeg, DefaultProfileInForce) {
  const RgbaImage image = photo(320, 240);
  for (const int quality : {75, 85}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::to_string(quality) + (full ? " 4:4:4" : " 4:2:0"));
      const std::string ours = *encode_jpeg(image, chroma_of(full), {}, float(quality));
      const std::string plain = plain_progressive(image, quality, full);
      // Trellis quantisation, mozjpeg's tables and searched scans beat the plain encoder.
      EXPECT_LT(ours.size(), plain.size() * 97 / 100) << ours.size() << " vs " << plain.size();
      EXPECT_NE(first_segment(ours, 0xDB), first_segment(plain, 0xDB));  // quantisation tables
      EXPECT_FALSE(first_segment(ours, 0xC2).empty());                    // progressive frame
      const auto back = decode_jpeg(ours);
      ASSERT_TRUE(back.ok());
      EXPECT_LT(mean_difference(back->bits8()->data(), image.bits8()->data(), 320, 240), 4.0);
    }
  }
  // The search's probe keeps mozjpeg's tables and drops trellis, the scans and the Huffman
  // optimisation: the same tables, one sequential scan, more bytes.
  for (const bool full : {false, true}) {
    const std::string best = *encode_jpeg(image, chroma_of(full), {}, 80.0f);
    const std::string probe = *encode_jpeg(image, chroma_of(full), {}, 80.0f, JpegProfile::probe);
    EXPECT_EQ(first_segment(probe, 0xDB), first_segment(best, 0xDB));
    EXPECT_TRUE(first_segment(probe, 0xC2).empty());
    EXPECT_EQ(all_segments(probe, 0xC4),
              all_segments(*encode_jpeg(image, chroma_of(full), {}, 80.0f, JpegProfile::sequential), 0xC4));
    EXPECT_GT(probe.size(), best.size());
    const auto back = decode_jpeg(probe);
    ASSERT_TRUE(back.ok());
    EXPECT_LT(mean_difference(back->bits8()->data(), image.bits8()->data(), 320, 240), 4.0);
  }
  // The standard form has the plain profile's tables and pixels in progressive scans, smaller.
  for (const bool full : {false, true}) {
    const std::string standard = *encode_jpeg(image, chroma_of(full), {}, 85.0f, JpegProfile::standard);
    const std::string plain = plain_progressive(image, 85, full);
    EXPECT_EQ(first_segment(standard, 0xDB), first_segment(plain, 0xDB));
    EXPECT_FALSE(first_segment(standard, 0xC2).empty());
    EXPECT_LT(standard.size(), plain.size());
    EXPECT_EQ(*decode_jpeg(standard)->bits8(), *decode_jpeg(plain)->bits8());
    EXPECT_EQ(*decode_jpeg(standard)->bits8(),
              *decode_jpeg(*encode_jpeg(image, chroma_of(full), {}, 85.0f, JpegProfile::sequential))->bits8());
  }
  // Without trellis, the default profile keeps its tables and progressive scans: a few more bytes.
  for (const bool full : {false, true}) {
    const std::string best = *encode_jpeg(image, chroma_of(full), {}, 80.0f);
    const std::string untrellised = *encode_jpeg(image, chroma_of(full), {}, 80.0f, JpegProfile::untrellised);
    EXPECT_EQ(first_segment(untrellised, 0xDB), first_segment(best, 0xDB));
    EXPECT_FALSE(first_segment(untrellised, 0xC2).empty());
    EXPECT_GT(untrellised.size(), best.size());
  }
  // The sequential form (shown pictures) keeps the plain profile: baseline, standard tables.
  const std::string sequential = *encode_jpeg(image, JpegChroma::half, {}, 80.0f, JpegProfile::sequential);
  EXPECT_FALSE(first_segment(sequential, 0xC0).empty());
  EXPECT_EQ(first_segment(sequential, 0xDB),
            first_segment(test::make_test_jpeg({.width = 8, .height = 8, .quality = 80}), 0xDB));
}

// The 8-bit quantisation tables of a JPEG file by their slot, from every DQT segment.
std::vector<std::string> quant_tables(const std::string& jpeg) {
  std::vector<std::string> out(4);
  const std::string all = all_segments(jpeg, 0xDB);
  for (size_t at = 0; at < all.size();) {
    const bool wide = uint8_t(all[at]) >> 4;
    const size_t slot = uint8_t(all[at]) & 3, size = wide ? 128 : 64;
    if (at + 1 + size > all.size()) break;
    out[slot] = all.substr(at + 1, size);
    at += 1 + size;
  }
  return out;
}

// Each chroma choice writes its sampling factors (luma's; chroma 1 × 1) and its tables in every
// profile: luma's of the quality asked, chroma's of the quality less the choice's drop, as a
// 4:4:4 encode at that lower quality has them; the pixels come back close.
TEST(Mozjpeg, ChromaChoicesSampleAndQuantise) {
  const RgbaImage image = photo(96, 64);
  struct Case {
    JpegChroma chroma;
    int h, v, drop;
  };
  const Case cases[] = {{JpegChroma::half, 2, 2, 0},
                        {JpegChroma::full, 1, 1, 0},
                        {JpegChroma::wide, 2, 1, kJpegWideChromaDrop},
                        {JpegChroma::coarse, 1, 1, kJpegCoarseChromaDrop}};
  for (const JpegProfile profile : {JpegProfile::best, JpegProfile::probe, JpegProfile::standard})
    for (const Case& c : cases)
      for (const int quality : {60, 90}) {
        SCOPED_TRACE(std::to_string(int(profile)) + " chroma " + std::to_string(int(c.chroma)) + " @" +
                     std::to_string(quality));
        const std::string jpeg = *encode_jpeg(image, c.chroma, {}, float(quality), profile);
        std::string frame = first_segment(jpeg, profile == JpegProfile::probe ? 0xC0 : 0xC2);
        if (frame.empty()) frame = first_segment(jpeg, 0xC1);
        ASSERT_EQ(frame.size(), 6u + 3 * 3);
        EXPECT_EQ(uint8_t(frame[7]), uint8_t(c.h << 4 | c.v));
        EXPECT_EQ(uint8_t(frame[10]), 0x11);
        EXPECT_EQ(uint8_t(frame[13]), 0x11);
        const auto tables = quant_tables(jpeg);
        const auto luma = quant_tables(*encode_jpeg(image, JpegChroma::full, {}, float(quality), profile));
        const auto chroma = quant_tables(
            *encode_jpeg(image, JpegChroma::full, {}, float(std::max(1, quality - c.drop)), profile));
        EXPECT_EQ(tables[0], luma[0]);
        EXPECT_EQ(tables[1], chroma[1]);
        if (c.drop > 0) EXPECT_NE(tables[1], luma[1]);
        const auto back = decode_jpeg(jpeg);
        ASSERT_TRUE(back.ok());
        EXPECT_LT(mean_difference(back->bits8()->data(), image.bits8()->data(), 96, 64), 4.0);
      }
}

// Count of the scans (SOS segments) of a JPEG file.
size_t scan_count(const std::string& jpeg) {
  size_t n = 0;
  for (size_t at = 0; at + 1 < jpeg.size(); ++at)
    if (uint8_t(jpeg[at]) == 0xFF && uint8_t(jpeg[at + 1]) == 0xDA) ++n;
  return n;
}

// A fixed progression writes the coefficients the scan search writes: trellis quantisation, the
// tables and so the decoded pixels are the same, in every progressive profile, chroma choice,
// grey, and with finer DC steps. The progression is each component's DC, then its AC in one band.
// The other profiles are sequential and ignore it.
TEST(Mozjpeg, FixedScansKeepThePixels) {
  const RgbaImage grey = grey_photo(200, 136);
  struct Case {
    const RgbaImage* image;
    JpegChroma chroma;
    int quality, dc_quality;
  };
  const RgbaImage colour = photo(200, 136);
  const Case cases[] = {{&colour, JpegChroma::half, 55, 0},   {&colour, JpegChroma::half, 92, 0},
                        {&colour, JpegChroma::full, 80, 0},   {&colour, JpegChroma::wide, 85, 0},
                        {&colour, JpegChroma::coarse, 85, 0}, {&colour, JpegChroma::half, 70, 90},
                        {&grey, JpegChroma::half, 75, 0}};
  for (const JpegProfile profile : {JpegProfile::best, JpegProfile::standard, JpegProfile::untrellised})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(int(profile)) + " chroma " + std::to_string(int(c.chroma)) + " @" +
                   std::to_string(c.quality) + (c.image->grey ? " grey" : ""));
      const std::string searched =
          *encode_jpeg(*c.image, c.chroma, {}, float(c.quality), profile, {}, c.dc_quality);
      const std::string fixed =
          *encode_jpeg(*c.image, c.chroma, {}, float(c.quality), profile, {}, c.dc_quality, true);
      EXPECT_FALSE(first_segment(fixed, 0xC2).empty());
      EXPECT_EQ(scan_count(fixed), c.image->grey ? 2u : 6u);
      EXPECT_EQ(all_segments(fixed, 0xDB), all_segments(searched, 0xDB));
      const auto a = decode_jpeg(fixed), b = decode_jpeg(searched);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(*a->bits8() == *b->bits8());
    }
  for (const JpegProfile profile : {JpegProfile::probe, JpegProfile::sequential})
    EXPECT_TRUE(*encode_jpeg(colour, JpegChroma::half, {}, 80.0f, profile, {}, 0, true) ==
                *encode_jpeg(colour, JpegChroma::half, {}, 80.0f, profile));
}

// A progression read back from a searched encode and given to another encode of the same
// settings writes the same file; the bands of a picture give a progression its own encodes take,
// with the same pixels. Progressions that do not fit the picture (the wrong components, or
// refused by the library) fall back to the search.
TEST(Mozjpeg, GivenScansWriteTheSearchedFile) {
  const RgbaImage grey = grey_photo(200, 136);
  const RgbaImage colour = photo(200, 136);
  struct Case {
    const RgbaImage* image;
    JpegChroma chroma;
    JpegProfile profile;
    int quality, dc_quality;
  };
  const Case cases[] = {{&colour, JpegChroma::half, JpegProfile::best, 60, 0},
                        {&colour, JpegChroma::half, JpegProfile::best, 92, 0},
                        {&colour, JpegChroma::full, JpegProfile::best, 85, 0},
                        {&colour, JpegChroma::wide, JpegProfile::untrellised, 85, 0},
                        {&colour, JpegChroma::half, JpegProfile::standard, 88, 0},
                        {&colour, JpegChroma::half, JpegProfile::best, 70, 90},
                        {&grey, JpegChroma::half, JpegProfile::best, 75, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.profile)) + " chroma " + std::to_string(int(c.chroma)) + " @" +
                 std::to_string(c.quality) + (c.image->grey ? " grey" : ""));
    const std::string searched =
        *encode_jpeg(*c.image, c.chroma, {}, float(c.quality), c.profile, {}, c.dc_quality);
    const std::vector<JpegScan> scans = read_jpeg_scans(searched);
    ASSERT_EQ(scans.size(), scan_count(searched));
    for (const JpegScan& scan : scans) {
      EXPECT_LE(scan.ss, scan.se);
      EXPECT_LE(scan.se, 63);
      for (int i = 0; i < scan.components; ++i) EXPECT_LT(scan.component[size_t(i)], c.image->grey ? 1 : 3);
    }
    EXPECT_EQ(*encode_jpeg(*c.image, c.chroma, {}, float(c.quality), c.profile, {}, c.dc_quality, false, scans),
              searched);
  }
  // A picture's encode in the progression of an encode of part of its rows.
  const RgbaImage tall = photo(160, 1200);
  const auto bands = *jpeg_bands(tall);
  const std::string part = *encode_jpeg(bands, JpegChroma::half, {}, 84.0f, JpegProfile::best);
  const std::string whole = *encode_jpeg(tall, JpegChroma::half, {}, 84.0f, JpegProfile::best, {}, 0, false,
                                         read_jpeg_scans(part));
  EXPECT_EQ(read_jpeg_scans(whole), read_jpeg_scans(part));
  const std::string searched = *encode_jpeg(tall, JpegChroma::half, {}, 84.0f, JpegProfile::best);
  EXPECT_TRUE(*decode_jpeg(whole)->bits8() == *decode_jpeg(searched)->bits8());

  // Three components' scans for a grey picture, and an AC scan of two components.
  const std::vector<JpegScan> colour_scans = read_jpeg_scans(*encode_jpeg(colour, JpegChroma::half, {}, 80.0f));
  const std::string grey_searched = *encode_jpeg(grey, JpegChroma::half, {}, 80.0f);
  EXPECT_EQ(*encode_jpeg(grey, JpegChroma::half, {}, 80.0f, JpegProfile::best, {}, 0, false, colour_scans),
            grey_searched);
  const std::vector<JpegScan> refused = {JpegScan{2, {1, 2, 0, 0}, 1, 63, 0, 0}};
  EXPECT_EQ(*encode_jpeg(colour, JpegChroma::half, {}, 80.0f, JpegProfile::best, {}, 0, false, refused),
            *encode_jpeg(colour, JpegChroma::half, {}, 80.0f));
  // Sequential profiles take no progression.
  EXPECT_EQ(*encode_jpeg(colour, JpegChroma::half, {}, 80.0f, JpegProfile::probe, {}, 0, false, colour_scans),
            *encode_jpeg(colour, JpegChroma::half, {}, 80.0f, JpegProfile::probe));
}

// Scan headers read from whole files; anything cut short or inconsistent reads as none.
TEST(Mozjpeg, ReadsScanHeaders) {
  const RgbaImage colour = photo(64, 48);
  const std::string sequential = *encode_jpeg(colour, JpegChroma::half, {}, 80.0f, JpegProfile::sequential);
  const std::string progressive = *encode_jpeg(colour, JpegChroma::half, {}, 80.0f, JpegProfile::best);
  EXPECT_EQ(read_jpeg_scans(sequential), (std::vector<JpegScan>{JpegScan{3, {0, 1, 2, 0}, 0, 63, 0, 0}}));
  const size_t sos = progressive.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  std::string unknown_component = progressive;
  unknown_component[sos + 5] = char(9);  // the first scan's first component selector
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  };
  const Case cases[] = {
      {"whole", progressive, true},
      {"no end marker", progressive.substr(0, progressive.size() - 2), false},
      {"cut in a scan", progressive.substr(0, progressive.size() / 2), false},
      {"cut in a scan header", progressive.substr(0, sos + 6), false},
      {"no frame", std::string("\xFF\xD8\xFF\xD9", 4), false},
      {"not a JPEG", std::string("GIF89a"), false},
      {"empty", std::string(), false},
      {"unknown component", unknown_component, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scans = read_jpeg_scans(c.bytes);
    EXPECT_EQ(!scans.empty(), c.read);
    if (c.read) EXPECT_EQ(scans.size(), scan_count(c.bytes));
  }
}

// Every profile writes every coefficient of every component: at quality 100 and 4:4:4, a
// one-pixel chequerboard of red and teal (its detail in both chroma planes' highest
// frequencies) comes back nearly exact.
TEST(Mozjpeg, EveryProfileKeepsFineChromaDetail) {
  constexpr uint32_t kSide = 64;
  Bits8 px(size_t{kSide} * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = &px[(size_t{y} * kSide + x) * 4];
      const bool red = (x + y) % 2 == 0;
      p[0] = red ? 220 : 60;
      p[1] = red ? 60 : 140;
      p[2] = red ? 60 : 140;
      p[3] = 255;
    }
  const RgbaImage image{std::move(px), kSide, kSide, false};
  for (const JpegProfile profile :
       {JpegProfile::best, JpegProfile::probe, JpegProfile::sequential, JpegProfile::standard,
        JpegProfile::untrellised}) {
    SCOPED_TRACE(int(profile));
    const auto back = decode_jpeg(*encode_jpeg(image, JpegChroma::full, {}, 100.0f, profile));
    ASSERT_TRUE(back.ok());
    EXPECT_LT(mean_difference(back->bits8()->data(), image.bits8()->data(), kSide, kSide), 3.0);
  }
}

// One encode through libjpeg's API with mozjpeg's default profile, trellis quantisation on or
// off, that adds up the whole-picture coefficient arrays the encoder asks its memory manager for.
// Plain data only under the setjmp.
struct ArrayCount {
  imgsrc::LibjpegTrap trap;
  jpeg_compress_struct c;
  imgsrc::GrowingDest dest;
  jvirt_barray_ptr (*request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION);
  uint64_t bytes;
  long memory_limit;  // max_memory_to_use when not 0
};

jvirt_barray_ptr counted_request(j_common_ptr cinfo, int pool, boolean zero, JDIMENSION blocks_per_row,
                                 JDIMENSION rows, JDIMENSION max_access) {
  auto* job = static_cast<ArrayCount*>(cinfo->client_data);
  job->bytes += uint64_t{blocks_per_row} * rows * sizeof(JBLOCK);
  return job->request(cinfo, pool, zero, blocks_per_row, rows, max_access);
}

bool run_counted_encode(ArrayCount* job, const RgbaImage* image, JpegChroma chroma, bool trellis) {
  j_compress_ptr c = &job->c;
  c->err = imgsrc::install_trap(&job->trap);
  if (setjmp(job->trap.jump)) return false;
  jpeg_create_compress(c);
  c->client_data = job;
  job->request = c->mem->request_virt_barray;
  c->mem->request_virt_barray = counted_request;
  if (job->memory_limit != 0) c->mem->max_memory_to_use = job->memory_limit;
  imgsrc::use_growing_dest(c, &job->dest);
  c->image_width = image->width;
  c->image_height = image->height;
  c->input_components = 4;
  c->in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, 85, FALSE);
  jpeg_c_set_bool_param(c, JBOOLEAN_TRELLIS_QUANT, trellis ? TRUE : FALSE);
  jpeg_c_set_bool_param(c, JBOOLEAN_TRELLIS_QUANT_DC, trellis ? TRUE : FALSE);
  if (chroma != JpegChroma::half) c->comp_info[0].v_samp_factor = 1;
  if (chroma == JpegChroma::full) c->comp_info[0].h_samp_factor = 1;
  jpeg_start_compress(c, TRUE);
  const size_t stride = size_t{image->width} * 4;
  while (c->next_scanline < c->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->bits8()->data() + c->next_scanline * stride);
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

// Bytes of the arrays a finished encode asked for.
uint64_t coefficient_arrays(const RgbaImage& image, JpegChroma chroma, bool trellis) {
  imgsrc::ScanBuffers scans;
  auto job = std::make_unique<ArrayCount>();
  std::memset(job.get(), 0, sizeof(ArrayCount));
  const bool ok = run_counted_encode(job.get(), &image, chroma, trellis);
  jpeg_destroy_compress(&job->c);
  std::free(job->dest.data);
  EXPECT_TRUE(ok) << job->trap.text;
  return job->bytes;
}

// The libjpeg error code of a multi-pass encode under `memory_limit`; 0 when it finishes.
int code_under_limit(const RgbaImage& image, long memory_limit) {
  auto job = std::make_unique<ArrayCount>();
  std::memset(job.get(), 0, sizeof(ArrayCount));
  job->memory_limit = memory_limit;
  const bool ok = run_counted_encode(job.get(), &image, JpegChroma::half, true);
  jpeg_destroy_compress(&job->c);
  std::free(job->dest.data);
  return ok ? 0 : job->trap.code;
}

// The encoder keeps the unquantised coefficients of the whole picture, a second array beside
// the quantised one, only where trellis quantisation reads them again (cmake/mozjpeg_edits.cmake);
// jpeg_coefficient_bytes gives one array's size, the edges padded as the library pads them.
TEST(Mozjpeg, OnlyTrellisKeepsASecondCoefficientArray) {
  const RgbaImage image = photo(1000, 750);
  // Blocks of each chroma choice: 4:2:0 in 16 × 16 units of six, 4:2:2 in 16 × 8 units of four,
  // 4:4:4 three a block.
  const std::pair<JpegChroma, uint64_t> cases[] = {
      {JpegChroma::half, 63 * 47 * 6}, {JpegChroma::wide, 63 * 94 * 4}, {JpegChroma::full, 125 * 94 * 3}};
  for (const auto& [chroma, blocks] : cases) {
    SCOPED_TRACE(int(chroma));
    const uint64_t array = jpeg_coefficient_bytes(1000, 750, false, chroma);
    EXPECT_EQ(array, blocks * 128);
    EXPECT_EQ(coefficient_arrays(image, chroma, false), array);
    EXPECT_EQ(coefficient_arrays(image, chroma, true), 2 * array);
  }
}

// An object whose whole-picture arrays would pass its memory limit fails with a libjpeg error
// before taking them (cmake/mozjpeg_edits.cmake); the limit the codecs set leaves room for any
// picture under the pixel cap.
TEST(Mozjpeg, MemoryLimitFailsCleanly) {
  const RgbaImage image = photo(1000, 750);
  const long arrays = static_cast<long>(2 * jpeg_coefficient_bytes(1000, 750, false, JpegChroma::half));
  EXPECT_EQ(code_under_limit(image, arrays / 2), JERR_NO_BACKING_STORE);
  EXPECT_EQ(code_under_limit(image, imgsrc::libjpeg_memory_limit()), 0);
  EXPECT_EQ(code_under_limit(image, 0), 0);
}

// `best` drops trellis only where the picture and its two coefficient arrays would not fit the
// encode's budget: huge 4:4:4 pictures, not 4:2:0 or grey ones of the same size, nor anything a
// camera takes; other profiles never change.
// Decoding into an image reuses its buffer when the size matches, takes any other size or a grey
// file, and a failed decode leaves the image empty.
TEST(Mozjpeg, DecodeIntoReusesTheBuffer) {
  const RgbaImage big = photo(96, 64), small = photo(40, 24);
  RgbaImage grey = photo(40, 24);
  grey.grey = true;
  const std::string a = *encode_jpeg(big, JpegChroma::half, KeptMetadata{}, 80);
  const std::string b = *encode_jpeg(big, JpegChroma::full, KeptMetadata{}, 90);
  const std::string c = *encode_jpeg(small, JpegChroma::half, KeptMetadata{}, 70);
  const std::string g = *encode_jpeg(grey, JpegChroma::half, KeptMetadata{}, 70);
  RgbaImage out;
  const uint8_t* first = nullptr;
  for (const std::string* file : {&a, &b, &c, &g}) {
    ASSERT_TRUE(decode_jpeg_into(*file, out).ok());
    const auto fresh = decode_jpeg(*file);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(out.width, fresh->width);
    EXPECT_EQ(out.height, fresh->height);
    EXPECT_EQ(out.grey, fresh->grey);
    ASSERT_TRUE(out.bits8());
    EXPECT_EQ(*out.bits8(), *fresh->bits8());
    if (file == &a) first = out.bits8()->data();
    if (file == &b) EXPECT_EQ(out.bits8()->data(), first);  // same size: same buffer
  }
  EXPECT_FALSE(decode_jpeg_into("not a jpeg", out).ok());
  EXPECT_EQ(out.width, 0u);
  EXPECT_FALSE(out.bits8() && !out.bits8()->empty());
}

// The header names the quality a file's standard luma table was scaled for, a camera's or an
// editor's; grey files too.
TEST(Mozjpeg, HeaderReadsTheSourceQuality) {
  std::vector<uint8_t> grey(48 * 32);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 7);
  for (const int quality : {30, 50, 75, 92, 100}) {
    SCOPED_TRACE(quality);
    const auto colour = read_jpeg_header(test::plain_jpeg(photo(48, 32), {.quality = quality}));
    ASSERT_TRUE(colour.ok());
    EXPECT_EQ(colour->quality, quality);
    const auto mono = read_jpeg_header(test::plain_jpeg(grey.data(), 48, 32, 1, JCS_GRAYSCALE, {.quality = quality}));
    ASSERT_TRUE(mono.ok());
    EXPECT_EQ(mono->quality, quality);
  }
}

TEST(Mozjpeg, AffordableProfile) {
  struct Case {
    uint32_t width, height;
    bool grey;
    JpegChroma chroma;
    JpegProfile asked, expected;
  };
  const Case cases[] = {
      {10000, 10000, false, JpegChroma::full, JpegProfile::best, JpegProfile::untrellised},
      {10000, 10000, false, JpegChroma::half, JpegProfile::best, JpegProfile::best},
      {10000, 10000, true, JpegChroma::full, JpegProfile::best, JpegProfile::best},
      {13000, 10000, false, JpegChroma::half, JpegProfile::best, JpegProfile::untrellised},
      {10000, 10000, false, JpegChroma::wide, JpegProfile::best, JpegProfile::untrellised},
      {10000, 8000, false, JpegChroma::wide, JpegProfile::best, JpegProfile::best},
      {10000, 10000, false, JpegChroma::coarse, JpegProfile::best, JpegProfile::untrellised},
      {8000, 8000, false, JpegChroma::full, JpegProfile::best, JpegProfile::best},
      {9000, 6000, false, JpegChroma::full, JpegProfile::best, JpegProfile::best},
      {10000, 10000, false, JpegChroma::full, JpegProfile::standard, JpegProfile::standard},
      {10000, 10000, false, JpegChroma::full, JpegProfile::probe, JpegProfile::probe},
      {10000, 10000, false, JpegChroma::full, JpegProfile::untrellised, JpegProfile::untrellised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.grey ? " grey" : "") +
                 " chroma " + std::to_string(int(c.chroma)) + " profile " + std::to_string(int(c.asked)));
    EXPECT_EQ(affordable_profile(c.asked, c.width, c.height, c.grey, c.chroma), c.expected);
  }
}

// The luma DC step the encoder writes, as jpeg_luma_dc_step foretells it for every profile's
// tables; and the lowest quality that keeps that step less than a third coarser.
TEST(Mozjpeg, LumaDcStep) {
  const RgbaImage image = photo(64, 48);
  for (const int quality : {30, 50, 64, 65, 73, 80, 85, 89, 90, 92, 100}) {
    for (const JpegProfile profile : {JpegProfile::best, JpegProfile::standard}) {
      SCOPED_TRACE(std::to_string(quality) + " profile " + std::to_string(int(profile)));
      const std::string jpeg = *encode_jpeg(image, JpegChroma::half, {}, float(quality), profile);
      const std::string luma = quant_tables(jpeg)[0];
      ASSERT_FALSE(luma.empty());
      const int dc = luma.size() == 128 ? uint8_t(luma[0]) * 256 + uint8_t(luma[1]) : uint8_t(luma[0]);
      EXPECT_EQ(jpeg_luma_dc_step(quality), dc);
    }
  }
  struct Floor {
    int quality, floor;
  };
  // 90 has step 3 and 89 step 4; 86 has 4 and 82 has 6; 73 has 9 and 64 has 12; 96 has 1, 95 has 2.
  for (const Floor f : {Floor{90, 90}, Floor{92, 90}, Floor{89, 83}, Floor{86, 83}, Floor{73, 65},
                        Floor{100, 96}, Floor{1, 1}}) {
    SCOPED_TRACE(f.quality);
    EXPECT_EQ(jpeg_gentle_dc_floor(f.quality), f.floor);
  }
}

// An encode or a lossless rewrite stopped at any point (the cancel test is asked every few rows
// of every pass, the scan search's trial scans included) leaves no memory behind.
TEST(Mozjpeg, StoppedCompressionsLeaveNoScanBuffers) {
  const RgbaImage image = photo(48, 40);
  const std::string source = *encode_jpeg(image, JpegChroma::half, {}, 90.0f, JpegProfile::sequential);
  // The error code of a failed run; none for a finished one.
  using Work = std::function<std::optional<ErrorCode>(const CancelTest&)>;
  const std::vector<std::pair<const char*, Work>> works = {
      {"encode", [&](const CancelTest& c) {
         auto r = encode_jpeg(image, JpegChroma::half, {}, 80.0f, JpegProfile::best, c);
         return r.ok() ? std::nullopt : std::optional(r.error().code);
       }},
      {"transcode", [&](const CancelTest& c) {
         auto r = transcode_jpeg_lossless(source, MetadataPolicy::strip, {}, c);
         return r.ok() ? std::nullopt : std::optional(r.error().code);
       }},
  };
  for (const auto& [name, work] : works) {
    SCOPED_TRACE(name);
    int asks = 0;
    ASSERT_EQ(work([&] { ++asks; return false; }), std::nullopt);
    ASSERT_GT(asks, 20);
    for (int stop_at = 1; stop_at <= asks; ++stop_at) {
      int n = 0;
      EXPECT_EQ(work([&] { return ++n >= stop_at; }), ErrorCode::cancelled) << stop_at;
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// A JPEG-compressed TIFF (YCbCr 4:2:0 strips) written by libtiff.
std::string jpeg_tiff(const RgbaImage& image, const std::filesystem::path& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint8_t> row(size_t{image.width} * 3);
  bool ok = true;
  for (uint32_t y = 0; y < image.height && ok; ++y) {
    for (uint32_t x = 0; x < image.width; ++x)
      for (int k = 0; k < 3; ++k) row[size_t{x} * 3 + k] = (*image.bits8())[(size_t{y} * image.width + x) * 4 + k];
    ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
  }
  TIFFClose(t);
  return ok ? test::read_file(path) : std::string();
}

// The library file that holds `address`.
std::string library_of(const void* address) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

TEST(Mozjpeg, BesideTheSystemLibjpeg) {
  const RgbaImage image = photo(96, 64);
  const std::string ours = *encode_jpeg(image, JpegChroma::full, {}, 92.0f);

  // libtiff writes and reads JPEG strips through the system's libjpeg.
  test::TempDir dir;
  const std::string tiff = jpeg_tiff(image, dir / "jpeg.tif");
  ASSERT_FALSE(tiff.empty());
  auto source = open_image_source(tiff);
  ASSERT_TRUE(source.ok()) << source.error().message;
  const auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  ASSERT_EQ(frame->width, 96u);
  ASSERT_EQ(frame->height, 64u);
  EXPECT_LT(mean_difference(frame->pixels8.data(), image.bits8()->data(), 96, 64), 4.0);

  // poppler draws a page holding our progressive, trellis-quantised JPEG through it too: 96 × 64
  // pixels on a 72 × 48 point page at 4/3 pixels per point.
  const std::string pdf = test::one_image_pdf(
      "<< /Type /XObject /Subtype /Image /Width 96 /Height 64 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode >>",
      ours, "q 72 0 0 48 0 0 cm /Im0 Do Q", "[0 0 72 48]");
  auto doc = PdfRenderDocument::open(pdf);
  ASSERT_TRUE(doc);
  const auto page = doc->render_page(0);
  ASSERT_TRUE(std::holds_alternative<PdfBitmap>(page));
  const PdfBitmap& bitmap = std::get<PdfBitmap>(page);
  ASSERT_EQ(bitmap.width, 96u);
  ASSERT_EQ(bitmap.height, 64u);
  EXPECT_LT(mean_difference(bitmap.rgba.data(), image.bits8()->data(), 96, 64, 2), 4.0);

  // And ours still decodes it the same afterwards.
  const auto back = decode_jpeg(ours);
  ASSERT_TRUE(back.ok());
  EXPECT_LT(mean_difference(back->bits8()->data(), image.bits8()->data(), 96, 64), 3.0);

  // The two libraries stay apart: the libjpeg names in this process are the system library's,
  // and ours (renamed) are elsewhere.
  const std::string system = library_of(dlsym(RTLD_DEFAULT, "jpeg_CreateCompress"));
  EXPECT_NE(system.find("libjpeg.so"), std::string::npos) << system;
  EXPECT_EQ(library_of(dlsym(RTLD_DEFAULT, "jpeg_c_set_bool_param")), "");
  const std::string mine = library_of(reinterpret_cast<const void*>(&jpeg_CreateCompress));
  EXPECT_FALSE(mine.empty());
  EXPECT_EQ(mine.find("libjpeg"), std::string::npos) << mine;
}

}  // namespace
}  // namespace qm
