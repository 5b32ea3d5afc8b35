// The PDF image pass on documents made in the test: skip reasons, the Flate and JPEG candidates,
// downscaling, the keep rule and the rewritten entries.
#include <gtest/gtest.h>

#include <map>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/pdf/image_encoding.h"
#include "engine/pdf/image_pass.h"
#include "support/jpeg_bytes.h"
#include "imagesource/raster/resize.h"
#include "support/pdf_fixture.h"
#include "platform/deflate.h"

namespace qm::pdf {
namespace {

using test::PdfMaker;
using Skips = std::map<std::string, uint64_t>;

// Starts with a space, so it can be joined straight on to a name such as /Image.
std::string dims(uint32_t w, uint32_t h) {
  return " /Width " + std::to_string(w) + " /Height " + std::to_string(h);
}

// Photo-like samples: 3 bytes a pixel, or 1 (the red channel) for grey.
std::string photo_samples(uint32_t w, uint32_t h, bool grey = false) {
  // Rows follow one another with no padding, so the length is w × h × 3, or w × h for grey. Tests
  // rely on this when they give stored lengths or compare decoded samples byte for byte.
  std::string s;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t p[3];
      test::photo_pixel(x, y, p);
      // The grey variant takes the first byte of the pixel and drops the other two; it is no
      // luminance mix.
      s.append(reinterpret_cast<const char*>(p), grey ? 1 : 3);
    }
  return s;
}

// Stored without a /Filter, so the stream's length is the raw sample count: 100 × 41 gives 12,300
// bytes. `extra` lands inside the dictionary. No page draws the image; the pass still counts it,
// and tests that need a placed size hand one in.
QPDFObjectHandle rgb_image(PdfMaker& m, uint32_t w, uint32_t h, std::string_view extra = "") {
  return m.stream(photo_samples(w, h), "<< /Type /XObject /Subtype /Image" + dims(w, h) +
                                           " /ColorSpace /DeviceRGB /BitsPerComponent 8 " +
                                           std::string(extra) + " >>");
}

// What one run left behind: `stop` is empty when the pass ran to its end, and `progress` holds the
// reported fractions in the order they came.
struct PassRun {
  std::optional<Stop> stop;
  ImagePassCounters counters;
  std::vector<double> progress;
};

// The pass edits the maker's document in place, so stream handles taken before this call show the
// rewritten entries after it. A test that needs the old size or bytes has to save them first.
PassRun run_pass(PdfMaker& m, PdfQualitySettings settings = {}, const PageImageSizes& sizes = {},
                 const CancelToken& cancel = CancelToken()) {
  PassRun r;
  PdfPassStats stats;
  r.stop = pdf_image_pass(m.doc(), sizes, settings, stats, cancel, [&](Phase phase, double f) {
    EXPECT_EQ(phase, Phase::search);
    r.progress.push_back(f);
  });
  // Copied whether or not the pass stopped; the cancel test reads the image count of a stopped
  // run.
  r.counters = stats.image;
  return r;
}

// Leaving out `max_dpi` does not turn downscaling off: `smaller` downscales without it, while
// `smart` needs it.
PdfQualitySettings mode(QualityMode q, std::optional<uint32_t> max_dpi = std::nullopt) {
  PdfQualitySettings s;
  s.quality.mode = q;
  s.max_dpi = max_dpi;
  return s;
}

// An array or a missing /Filter gives an empty string. Comparing with "/DCTDecode" therefore also
// proves that no outer layer is left around the JPEG.
std::string filter_of(QPDFObjectHandle s) {
  QPDFObjectHandle f = s.getDict().getKey("/Filter");
  return f.isName() ? f.getName() : "";
}
int64_t int_entry(QPDFObjectHandle s, const char* key) { return s.getDict().getKey(key).getIntValue(); }
// The bytes as stored, with their filters still applied, so the size is what the image costs in
// the file.
std::string raw_of(QPDFObjectHandle s) { return *raw_stream_bytes(s); }

// A JPEG whose frame header claims `w` × `h`.
std::string with_frame_size(std::string jpeg, uint16_t w, uint16_t h) {
  // Scans from just after the two-byte start marker for a baseline (C0) or progressive (C2) frame
  // header. The bound keeps the writes below inside the string, and a JPEG without such a header
  // comes back unchanged.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (uint8_t(jpeg[i]) == 0xFF && (uint8_t(jpeg[i + 1]) == 0xC0 || uint8_t(jpeg[i + 1]) == 0xC2)) {
      // After the marker come two length bytes and one precision byte, then height before width,
      // high byte first. A height of 20000 is 0x4E20, so 4E goes to i + 5 and 20 to i + 6.
      jpeg[i + 5] = char(h >> 8), jpeg[i + 6] = char(h & 255);
      jpeg[i + 7] = char(w >> 8), jpeg[i + 8] = char(w & 255);
      break;
    }
  return jpeg;
}

TEST(PdfImagePass, NoImages) {
  PdfMaker m;
  m.page("0 0 m 1 1 l S");
  const PassRun r = run_pass(m);
  EXPECT_FALSE(r.stop);
  // With nothing to do the pass reports its end point once and leaves out the 0.05 that opens a
  // run with images.
  EXPECT_EQ(r.progress, std::vector<double>{0.7});
  EXPECT_EQ(r.counters.images, 0u);
  EXPECT_EQ(r.counters.recompressed, 0u);
  EXPECT_TRUE(r.counters.skipped.empty());
}

// The render check leaves out pages whose resources (their own or inherited) hold an image over
// the work cap, which drawing would hold whole.
TEST(PdfImagePass, PagesWithOversizedImages) {
  // The streams hold two bytes of junk, so the answer can come from the dictionaries' sizes alone.
  // Pages count from 0: page 1 has 18900 × 18900 = 357,210,000 pixels, and page 3 inherits 12000 ×
  // 12000 = 144,000,000.
  PdfMaker m;
  auto resources_with = [&](uint32_t side) {
    QPDFObjectHandle image = m.stream("xx", "<< /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                                                std::to_string(side) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>");
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /XObject << >> >>");
    res.getKey("/XObject").replaceKey("/Im0", image);
    return res;
  };
  m.page("q /Im0 Do Q", resources_with(64));
  m.page("q /Im0 Do Q", resources_with(18900));
  m.page("q /Im0 Do Q", resources_with(10954));  // 119,990,116 pixels: under the cap
  QPDFObjectHandle inheriting = m.page("q /Im0 Do Q");
  // A page's own /Resources would hide the inherited one, so it has to go before the entry on the
  // /Pages node can apply.
  inheriting.removeKey("/Resources");
  m.doc().getRoot().getKey("/Pages").replaceKey("/Resources", resources_with(12000));
  EXPECT_EQ(pages_with_oversized_images(m.doc()), (std::set<uint32_t>{1, 3}));
}

TEST(PdfImagePass, SkipReasons) {
  const std::string rgb_jpeg = test::make_test_jpeg({.width = 64, .height = 48});
  const std::string grey_jpeg = test::make_test_jpeg({.width = 64, .height = 48, .space = test::JpegSpace::grey});
  // Left open on purpose, like `rgb_dct` below: each case appends its own entries and then the
  // closing ">>". The 4 × 4 grey image needs exactly 16 sample bytes, which is why 15 count as
  // damaged.
  const std::string tiny = "<< /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 8";
  const std::string rgb_dct = "<< /Subtype /Image /Width 64 /Height 48 /BitsPerComponent 8 /Filter /DCTDecode";
  const std::string flate = zlib_compress_best(photo_samples(64, 64, true));
  // The cases also fix which check wins. 20001 × 20000 is 400,020,000 pixels, just past the hard
  // limit, so it is damaged even where the data is no JPEG; 18900 × 18900 is 357,210,000, under
  // that limit but over the work cap, so it is tooLarge. An image that is also a mask or soft mask
  // of another appears beside its parent, so those cases expect two reasons.
  struct Case {
    const char* name;
    std::function<void(PdfMaker&)> build;
    Skips expected;
  } cases[] = {
      {"stencil mask by reference, whatever its entries",
       [&](PdfMaker& m) {
         // The mask's own dictionary describes a plain grey image. Only the other image's /Mask
         // reference makes it a stencil mask, so the pass has to look at references and not just
         // at /ImageMask.
         QPDFObjectHandle mask = m.stream(std::string(16, 'a'), tiny + " >>");
         m.stream(std::string(16, 'b'), tiny + " >>").getDict().replaceKey("/Mask", mask);
       },
       {{"imageMask", 1}, {"notSmaller", 1}}},
      {"ImageMask true", [&](PdfMaker& m) { m.stream("xx", "<< /Subtype /Image /ImageMask true /Width 4 /Height 4 >>"); }, {{"imageMask", 1}}},
      {"SMaskInData", [&](PdfMaker& m) { m.stream("xx", tiny + " /SMaskInData 1 >>"); }, {{"jpx", 1}}},
      {"JBIG2 before CCITT", [&](PdfMaker& m) { m.stream("xx", tiny + " /Filter [/CCF /JBIG2Decode] >>"); }, {{"jbig2", 1}}},
      {"CCITT", [&](PdfMaker& m) { m.stream("xx", tiny + " /Filter [/FlateDecode /CCITTFaxDecode] >>"); }, {{"ccitt", 1}}},
      {"JPX", [&](PdfMaker& m) { m.stream("xx", tiny + " /Filter /JPXDecode >>"); }, {{"jpx", 1}}},
      {"no Height", [&](PdfMaker& m) { m.stream("xx", "<< /Subtype /Image /Width 4 /ColorSpace /DeviceGray >>"); }, {{"damaged", 1}}},
      {"negative Width", [&](PdfMaker& m) { m.stream("xx", "<< /Subtype /Image /Width -4 /Height 4 /ColorSpace /DeviceGray >>"); }, {{"damaged", 1}}},
      {"over 400,000,000 pixels", [&](PdfMaker& m) { m.stream("xx", "<< /Subtype /Image /Width 20001 /Height 20000 /ColorSpace /DeviceGray >>"); }, {{"damaged", 1}}},
      {"over the work cap: kept, never decoded", [&](PdfMaker& m) { m.stream("xx", "<< /Subtype /Image /Width 18900 /Height 18900 /ColorSpace /DeviceRGB /BitsPerComponent 8 >>"); }, {{"tooLarge", 1}}},
      {"DCT over the cap before its header",
       [&](PdfMaker& m) { m.stream("no jpeg", "<< /Subtype /Image /Width 20001 /Height 20000 /ColorSpace /DeviceRGB /Filter /DCTDecode >>"); },
       {{"damaged", 1}}},
      {"DCT in a chain", [&](PdfMaker& m) { m.stream(rgb_jpeg, "<< /Subtype /Image" + dims(64, 48) + " /ColorSpace /DeviceRGB /Filter [/DCTDecode /FlateDecode] >>"); }, {{"filterChain", 1}}},
      {"DCT under run-length", [&](PdfMaker& m) { m.stream(rgb_jpeg, "<< /Subtype /Image" + dims(64, 48) + " /ColorSpace /DeviceRGB /Filter [/RunLengthDecode /DCTDecode] >>"); }, {{"filterChain", 1}}},
      {"DCT under a Flate layer that is not Flate", [&](PdfMaker& m) { m.stream(rgb_jpeg, "<< /Subtype /Image" + dims(64, 48) + " /ColorSpace /DeviceRGB /Filter [/FlateDecode /DCTDecode] >>"); }, {{"damaged", 1}}},
      {"ColorTransform of a wrapped DCT", [&](PdfMaker& m) { m.stream(zlib_compress_best(rgb_jpeg), "<< /Subtype /Image" + dims(64, 48) + " /ColorSpace /DeviceRGB /Filter [/FlateDecode /DCTDecode] /DecodeParms [null << /ColorTransform 1 >>] >>"); }, {{"colorTransform", 1}}},
      {"unknown filter", [&](PdfMaker& m) { m.stream("xx", tiny + " /Filter /Crypt >>"); }, {{"unknownFilter", 1}}},
      {"BitsPerComponent 3", [&](PdfMaker& m) { m.stream(std::string(16, 'a'), "<< /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 3 >>"); }, {{"damaged", 1}}},
      {"truncated Flate",
       [&](PdfMaker& m) { m.stream(flate.substr(0, flate.size() / 2), "<< /Subtype /Image" + dims(64, 64) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode >>"); },
       {{"damaged", 1}}},
      {"short samples", [&](PdfMaker& m) { m.stream(std::string(15, 'a'), tiny + " >>"); }, {{"damaged", 1}}},
      {"Pattern colour space", [&](PdfMaker& m) { m.stream(std::string(16, 'a'), "<< /Subtype /Image /Width 4 /Height 4 /ColorSpace /Pattern >>"); }, {{"colorSpace", 1}}},
      {"JPEG soft mask",
       [&](PdfMaker& m) {
         // The JPEG is valid and grey, so its role as a soft mask is what gets it skipped. The
         // parent is still judged by itself and ends as notSmaller.
         QPDFObjectHandle mask = m.stream(grey_jpeg, "<< /Subtype /Image" + dims(64, 48) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode >>");
         m.stream(std::string(16, 'b'), tiny + " >>").getDict().replaceKey("/SMask", mask);
       },
       {{"softMaskJpeg", 1}, {"notSmaller", 1}}},
      {"soft mask in a colour space",
       [&](PdfMaker& m) {
         // 48 bytes are the full 4 × 4 × 3 samples, so the mask is not damaged; the RGB colour
         // space is what rules it out.
         QPDFObjectHandle mask = m.stream(std::string(48, 'c'), "<< /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB /BitsPerComponent 8 >>");
         m.stream(std::string(16, 'b'), tiny + " >>").getDict().replaceKey("/SMask", mask);
       },
       {{"colorSpace", 1}, {"notSmaller", 1}}},
      {"ColorTransform", [&](PdfMaker& m) { m.stream(rgb_jpeg, rgb_dct + " /ColorSpace /DeviceRGB /DecodeParms << /ColorTransform 1 >> >>"); }, {{"colorTransform", 1}}},
      {"JPEG in CMYK", [&](PdfMaker& m) { m.stream(rgb_jpeg, rgb_dct + " /ColorSpace /DeviceCMYK >>"); }, {{"cmykJpeg", 1}}},
      {"CMYK JPEG", [&](PdfMaker& m) { m.stream(test::make_test_jpeg({.space = test::JpegSpace::cmyk}), rgb_dct + " /ColorSpace /DeviceRGB >>"); }, {{"cmykJpeg", 1}}},
      {"grey JPEG in RGB", [&](PdfMaker& m) { m.stream(grey_jpeg, rgb_dct + " /ColorSpace /DeviceRGB >>"); }, {{"colorSpace", 1}}},
      {"unreadable JPEG", [&](PdfMaker& m) { m.stream("no jpeg at all", rgb_dct + " /ColorSpace /DeviceRGB >>"); }, {{"damaged", 1}}},
      {"JPEG header over the cap under a small dictionary",
       [&](PdfMaker& m) { m.stream(with_frame_size(rgb_jpeg, 30000, 20000), rgb_dct + " /ColorSpace /DeviceRGB >>"); },
       {{"damaged", 1}}},
      {"already small", [&](PdfMaker& m) { m.stream(std::string(16, 'a'), tiny + " >>"); }, {{"notSmaller", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfMaker m;
    c.build(m);
    const PassRun r = run_pass(m);
    ASSERT_FALSE(r.stop);
    // Compares the whole map, so a second, unexpected reason fails the case as much as a missing
    // one.
    EXPECT_EQ(r.counters.skipped, c.expected);
    EXPECT_EQ(r.counters.recompressed, 0u);
  }
}

// ASCII85 with "~>" at the end, "z" for four zero bytes.
std::string ascii85(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    // Number of real bytes in this group: 4, or 1 to 3 in the last one.
    const size_t n = std::min<size_t>(4, in.size() - i);
    uint32_t v = 0;
    // A short last group is filled up with zero bytes on the right before it is turned into
    // digits.
    for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? uint8_t(in[i + k]) : 0);
    // The short form is for full groups only. A decoder turns "z" into four bytes, so a short
    // group of zeros must be spelled out or the data would grow.
    if (v == 0 && n == 4) {
      out += 'z';
      continue;
    }
    char c[5];
    // Digits come out lowest first, so the array is filled from its end. Each is a base-85 digit
    // counted from '!'.
    for (int k = 4; k >= 0; --k, v /= 85) c[k] = char('!' + v % 85);
    // n bytes need n + 1 characters; the rest came from the zero filling. A lone "a" becomes
    // 0x61000000, whose first digits are 31 and 14, written as "@/".
    out.append(c, n + 1);
  }
  return out + "~>";
}

std::string ascii_hex(std::string_view in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char ch : in) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise shift as a
    // negative number and index before the table.
    out += digits[uint8_t(ch) >> 4];
    out += digits[uint8_t(ch) & 15];
  }
  return out + ">";
}

TEST(PdfImagePass, AJpegUnderOuterLayersIsAPlainJpeg) {
  const std::string photo = test::make_test_jpeg({.width = 256, .height = 192, .quality = 98});
  // /Filter lists the layers in decoding order, so `stored` is built from the inside out: for
  // [/A85 /Fl /DCT] the JPEG is deflated first and the result put into ASCII85. The short names
  // must work like the long ones.
  struct Case {
    const char* filters;
    std::string stored;
  } cases[] = {
      {"/DCTDecode", photo},
      {"[/ASCII85Decode /DCTDecode]", ascii85(photo)},
      {"[/FlateDecode /DCTDecode]", zlib_compress_best(photo)},
      {"[/ASCIIHexDecode /DCTDecode]", ascii_hex(photo)},
      {"[/A85 /Fl /DCT]", ascii85(zlib_compress_best(photo))},
  };
  for (const QualityMode q : {QualityMode::smaller, QualityMode::lossless}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.filters) + (q == QualityMode::lossless ? " lossless" : " smaller"));
      PdfMaker m;
      QPDFObjectHandle s = m.stream(c.stored, "<< /Subtype /Image" + dims(256, 192) +
                                                  " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter " +
                                                  c.filters + " >>");
      const PassRun r = run_pass(m, mode(q));
      ASSERT_FALSE(r.stop);
      EXPECT_TRUE(r.counters.skipped.empty());
      EXPECT_EQ(filter_of(s), "/DCTDecode");
      // Measured against the wrapped form. ASCIIHex alone doubles the JPEG, so dropping the outer
      // layer is already a gain there.
      EXPECT_LT(raw_of(s).size(), c.stored.size());
      auto decoded = decode_jpeg(raw_of(s));
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded->width, 256u);
      // Pixels are compared in lossless mode only, since `smaller` may encode the photo again with
      // loss.
      if (q == QualityMode::lossless) {
        auto before = decode_jpeg(photo);
        ASSERT_TRUE(before.ok());
        EXPECT_TRUE(pixels_identical(*before, *decoded));
      }
    }
  }
}

TEST(PdfImagePass, FlateAndJpegCandidates) {
  PdfMaker m;
  // 100 × 40 is never offered to the JPEG search; 100 × 41 is.
  QPDFObjectHandle small = rgb_image(m, 100, 40, "/DL 12000");
  // /DL states the decoded length, here 100 × 41 × 3 = 12,300. It no longer fits once the samples
  // are coded as a JPEG, so the rewrite has to drop it; the loop below checks that for all three
  // images.
  QPDFObjectHandle offered = rgb_image(m, 100, 41, "/DL 12300");
  QPDFObjectHandle jpeg = m.stream(test::make_test_jpeg({.width = 256, .height = 192, .quality = 98}),
                                   "<< /Subtype /Image" + dims(256, 192) +
                                       " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /DL 1 >>");
  // Taken before the run because the pass replaces the stream behind this same handle.
  const size_t jpeg_before = raw_of(jpeg).size();
  const PassRun r = run_pass(m);
  ASSERT_FALSE(r.stop);
  EXPECT_EQ(r.counters.images, 3u);
  EXPECT_EQ(r.counters.recompressed, 3u);
  EXPECT_EQ(r.counters.downscaled, 0u);
  // Images share the span from 0.05 to 0.7, so each of the three moves progress on by 0.65 / 3.
  // The vectors compare doubles exactly, which is why the steps are written as expressions and not
  // as rounded decimals.
  EXPECT_EQ(r.progress, (std::vector<double>{0.05, 0.05 + 0.65 / 3, 0.05 + 0.65 * 2 / 3, 0.7}));

  EXPECT_EQ(filter_of(small), "/FlateDecode");
  const Decoded samples = decode_stream(small);
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples.bytes, photo_samples(100, 40));  // lossless

  EXPECT_EQ(filter_of(offered), "/DCTDecode");
  // Parameters such as a PNG predictor belong to Flate and would not fit the new DCT filter.
  EXPECT_FALSE(offered.getDict().hasKey("/DecodeParms"));
  auto decoded = decode_jpeg(raw_of(offered));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 100u);
  EXPECT_EQ(decoded->height, 41u);

  EXPECT_EQ(filter_of(jpeg), "/DCTDecode");
  EXPECT_LT(raw_of(jpeg).size(), jpeg_before);
  for (QPDFObjectHandle s : {small, offered, jpeg}) {
    EXPECT_FALSE(s.getDict().hasKey("/DL"));
    // /Length must follow the new data, as a reader uses it to find the stream's end.
    EXPECT_EQ(int_entry(s, "/Length"), int64_t(raw_of(s).size()));
  }
  EXPECT_EQ(int_entry(offered, "/BitsPerComponent"), 8);
  EXPECT_EQ(int_entry(jpeg, "/BitsPerComponent"), 8);
  // Fetched anew by object number, to show that the document's own object holds the entries and
  // that the colour space survived the change to JPEG.
  EXPECT_EQ(m.doc().getObject(offered.getObjGen()).getDict().getKey("/ColorSpace").getName(), "/DeviceRGB");
}

TEST(PdfImagePass, DownscaleTargets) {
  // 3000 pixels over 300 points are 720 dpi, so the long edge becomes 3000 × 150 / 720 = 625.
  EXPECT_EQ(downscale_target(3000, 2000, {300, 200}, 150), std::optional<uint32_t>(625));
  EXPECT_EQ(downscale_target(3000, 2000, {1420, 947}, 150), std::nullopt);  // about 152 dpi
  // A nearly zero width would give an absurd resolution; such a placement yields no target.
  EXPECT_EQ(downscale_target(3000, 2000, {0.01, 200}, 150), std::nullopt);
  // The limit lies far above the 720 dpi the image has, and an image is not enlarged to reach it.
  EXPECT_EQ(downscale_target(3000, 2000, {300, 200}, 10000), std::nullopt);
}

TEST(PdfImagePass, DownscaleAndItsExceptions) {
  // 300 × 200 drawn at 30 × 20 points: 720 dpi, long edge 63 at 150 dpi.
  struct Case {
    const char* name;
    // The four settings show who decides: `smaller` brings its own limit, `smart` downscales only
    // when one is given, and `lossless` refuses even then.
    PdfQualitySettings settings;
    bool downscales;
  } cases[] = {
      {"smaller without maxDpi", mode(QualityMode::smaller), true},
      {"smart with maxDpi", mode(QualityMode::smart, 150), true},
      {"smart without maxDpi", mode(QualityMode::smart), false},
      {"lossless with maxDpi", mode(QualityMode::lossless, 150), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfMaker n;
    QPDFObjectHandle p = rgb_image(n, 300, 200);
    // Gets a placed size below and is listed as unplaced as well; the unplaced entry has to win.
    QPDFObjectHandle u = rgb_image(n, 300, 200);
    // A /Mask array makes a range of sample values transparent. Resizing blends neighbours, which
    // could move pixels into or out of that range.
    QPDFObjectHandle k = rgb_image(n, 300, 200, "/Mask [0 10 0 10 0 10]");
    // /Matte says the parent's colours were already blended with this mask, and PDF then requires
    // both to have the same size. Neither can be resized alone, so both keep their 300 pixels.
    QPDFObjectHandle mm = n.stream(photo_samples(300, 200, true), "<< /Subtype /Image" + dims(300, 200) +
                                                                    " /ColorSpace /DeviceGray /BitsPerComponent 8 /Matte [1 1 1] >>");
    QPDFObjectHandle mt = rgb_image(n, 300, 200);
    mt.getDict().replaceKey("/SMask", mm);
    // Has no /ColorSpace, yet it is expected to be encoded again as grey like the other soft mask.
    QPDFObjectHandle sm = n.stream(photo_samples(300, 200, true), "<< /Subtype /Image" + dims(300, 200) + " /BitsPerComponent 8 >>");
    QPDFObjectHandle ws = rgb_image(n, 300, 200);
    ws.getDict().replaceKey("/SMask", sm);
    PageImageSizes placed;
    // The masks get a size too, so when they stay at full width it is the exception at work and
    // not a missing size.
    for (QPDFObjectHandle s : {p, u, k, mm, mt, sm, ws}) placed.placed[s.getObjGen()] = {30, 20};
    placed.unplaced.insert(u.getObjGen());

    const PassRun r = run_pass(n, c.settings, placed);
    ASSERT_FALSE(r.stop);
    EXPECT_EQ(r.counters.images, 7u);
    EXPECT_EQ(r.counters.recompressed, 7u);  // every one at least re-encoded
    // The two are `p` and `ws`. The latter shrinks while its soft mask keeps 300 × 200, which PDF
    // allows because both are stretched over the same area.
    EXPECT_EQ(r.counters.downscaled, c.downscales ? 2u : 0u);
    for (QPDFObjectHandle s : {p, ws}) {
      // 300 × 150 / 720 is 62.5, rounded up to 63; the height keeps the shape with 63 × 200 / 300
      // = 42.
      EXPECT_EQ(int_entry(s, "/Width"), c.downscales ? 63 : 300);
      EXPECT_EQ(int_entry(s, "/Height"), c.downscales ? 42 : 200);
    }
    // Never downscaled: unplaced, colour-keyed, with a Matte soft mask, soft masks.
    for (QPDFObjectHandle s : {u, k, mt, mm, sm}) EXPECT_EQ(int_entry(s, "/Width"), 300);
    if (c.settings.quality.mode == QualityMode::lossless)
      for (QPDFObjectHandle s : {p, u, k, mm, mt, sm, ws}) EXPECT_EQ(filter_of(s), "/FlateDecode");
    // Colour-keyed images and soft masks stay lossless.
    for (QPDFObjectHandle s : {k, mm, sm}) EXPECT_EQ(filter_of(s), "/FlateDecode");
  }
}

// Rows of one random grey each, run-length coded, with literal padding to `stored` bytes: the
// stored length can be chosen to the byte.
std::string striped_samples(uint32_t w, uint32_t h) {
  std::string s;
  // A fixed start and unsigned wrap-around give the same rows in each run.
  uint32_t v = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    v = v * 1103515245u + 12345u;
    s.append(w, char((v >> 16) & 255));
  }
  return s;
}
std::string run_length(const std::string& samples, uint32_t w, size_t stored) {
  std::string out;
  // A length byte above 128 repeats the next byte 257 minus that many times: for w = 60 it is 197,
  // giving 60 copies. Each row thus takes two bytes, and 60 rows take 120.
  for (size_t row = 0; row < samples.size(); row += w) out += {char(257 - w), samples[row]};
  const size_t base = out.size() + 1;  // with the end marker
  // Padding needs a length byte and at least one byte after it, so exactly one extra byte cannot
  // be produced.
  EXPECT_TRUE(stored >= base && stored != base + 1) << stored << " from " << base;
  if (stored >= base + 2) {
    // The length byte and k - 1 padding bytes add k in all, which together with the end marker
    // makes exactly `stored`.
    const size_t k = stored - base;
    out += char(k - 2);
    out += std::string(k - 1, 'p');  // decoded past the image's end, then cut
  }
  // 128 is the run-length end-of-data marker.
  out += char(128);
  return out;
}

TEST(PdfImagePass, KeepRule) {
  // 3,600 pixels lie below the 100 × 40 that is not offered to the JPEG search, so Flate is the
  // one candidate even in `smaller` mode and its size can be worked out beforehand.
  const uint32_t w = 60, h = 60;
  const std::string samples = striped_samples(w, h);
  const std::string dict = "<< /Subtype /Image" + dims(w, h) +
                           " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /RunLengthDecode >>";
  // Same size: lossless, Flate only.
  const size_t flate = encode_with_png_predictor(samples, w, 1, 8).bytes.size();
  // Resized: 60 pixels drawn at 24 points is 180 dpi, 50 pixels at 150 dpi.
  auto small = resize_pixels(samples_to_rgba(samples, w, h, SampleColour::grey), 50);
  // Two checks: the resize must succeed and must also have produced a picture, before **small
  // reads it.
  ASSERT_TRUE(small.ok() && small->has_value());
  const size_t resized =
      encode_with_png_predictor(rgba_to_samples(**small, SampleColour::grey), 50, 1, 8).bytes.size();
  struct Case {
    const char* name;
    bool downscale;
    size_t stored;
    // True when the new encoding replaces the old one. At an unchanged size it must save at least
    // 256 bytes; after a downscale one byte is enough.
    bool kept;
  } cases[] = {
      {"256 bytes smaller", false, flate + 256, true},
      {"255 bytes smaller", false, flate + 255, false},
      {"resized and one byte smaller", true, resized + 1, true},
      {"resized and the same size", true, resized, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfMaker m;
    QPDFObjectHandle s = m.stream(run_length(samples, w, c.stored), dict);
    // The cases differ by a single byte, so a stored size that is off would test the wrong side of
    // the rule.
    ASSERT_EQ(raw_of(s).size(), c.stored);
    PageImageSizes sizes;
    // Given in the lossless cases too, where it must have no effect.
    sizes.placed[s.getObjGen()] = {24, 24};
    const PassRun r = run_pass(m, mode(c.downscale ? QualityMode::smaller : QualityMode::lossless), sizes);
    ASSERT_FALSE(r.stop);
    EXPECT_EQ(r.counters.recompressed, c.kept ? 1u : 0u);
    EXPECT_EQ(r.counters.skipped, (c.kept ? Skips{} : Skips{{"notSmaller", 1}}));
    // A rejected candidate leaves the stream as it was, with its run-length filter.
    EXPECT_EQ(filter_of(s), c.kept ? "/FlateDecode" : "/RunLengthDecode");
    if (c.kept && c.downscale) EXPECT_EQ(int_entry(s, "/Width"), 50);
  }
}

TEST(PdfImagePass, LosslessKeepsJpegPixels) {
  PdfMaker m;
  const std::string original = test::make_test_jpeg({.width = 256, .height = 192, .quality = 95});
  QPDFObjectHandle jpeg = m.stream(original, "<< /Subtype /Image" + dims(256, 192) +
                                                 " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode >>");
  // At 100 × 41 the default mode would turn this image into a JPEG; lossless mode must keep it in
  // Flate.
  QPDFObjectHandle flate = rgb_image(m, 100, 41);
  const PassRun r = run_pass(m, mode(QualityMode::lossless));
  ASSERT_FALSE(r.stop);
  EXPECT_EQ(filter_of(flate), "/FlateDecode");
  auto before = decode_jpeg(original);
  auto after = decode_jpeg(raw_of(jpeg));
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_TRUE(pixels_identical(*before, *after));
}

TEST(PdfImagePass, Cancelled) {
  PdfMaker m;
  rgb_image(m, 100, 41);
  rgb_image(m, 100, 41);
  CancelToken cancel;
  // Set before the run, so the pass must notice it before its first image.
  cancel.cancel();
  PassRun r = run_pass(m, {}, {}, cancel);
  ASSERT_TRUE(r.stop);
  EXPECT_TRUE(r.stop->is_cancelled());
  // No fraction is reported, not even the opening 0.05, although the images have already been
  // counted.
  EXPECT_TRUE(r.progress.empty());
  EXPECT_EQ(r.counters.images, 2u);
}

TEST(PdfImagePass, ColourSpaces) {
  using K = ColorSpaceKind::Kind;
  PdfMaker m;
  // An ICC profile is judged by its /N alone; the stream data here is no real profile.
  QPDFObjectHandle icc3 = m.stream("profile", "<< /N 3 >>");
  QPDFObjectHandle icc2 = m.stream("profile", "<< /N 2 >>");
  QPDFObjectHandle no_n = m.stream("profile", "<< >>");
  auto kind = [](QPDFObjectHandle h) { return read_color_space(h); };
  auto arr = [&](QPDFObjectHandle first, QPDFObjectHandle second) {
    QPDFObjectHandle a = QPDFObjectHandle::newArray();
    a.appendItem(first);
    a.appendItem(second);
    return a;
  };
  auto name = [](const char* n) { return QPDFObjectHandle::newName(n); };
  // The short names of inline images are accepted as well as the long ones.
  EXPECT_EQ(kind(name("/G")).kind, K::gray);
  EXPECT_EQ(kind(name("/RGB")).kind, K::rgb);
  EXPECT_EQ(kind(name("/DeviceCMYK")).kind, K::cmyk);
  EXPECT_EQ(kind(name("/Pattern")).kind, K::unsupported);
  EXPECT_EQ(kind(arr(name("/ICCBased"), icc3)).kind, K::rgb);
  // Two components match no device space, but the sample count must still be right, since row
  // lengths depend on it.
  EXPECT_EQ(kind(arr(name("/ICCBased"), icc2)).samples(), 2u);
  EXPECT_EQ(kind(arr(name("/ICCBased"), no_n)).kind, K::unsupported);
  // A pixel holds one palette index, whatever the base space has: 1 sample here and not the 3 of
  // RGB.
  EXPECT_EQ(kind(arr(name("/Indexed"), name("/DeviceRGB"))).samples(), 1u);
  EXPECT_EQ(kind(arr(name("/Lab"), QPDFObjectHandle::parse("<< >>"))).samples(), 3u);
  // The count comes from the list of colorant names, five here. When that entry is no array there
  // is nothing to count, so the space is unsupported.
  EXPECT_EQ(kind(arr(name("/DeviceN"), QPDFObjectHandle::parse("[/A /B /C /D /E]"))).samples(), 5u);
  EXPECT_EQ(kind(arr(name("/DeviceN"), name("/A"))).kind, K::unsupported);
  EXPECT_EQ(read_color_space(std::nullopt).kind, K::unsupported);
  EXPECT_EQ(kind(QPDFObjectHandle::newArray()).kind, K::unsupported);
}

TEST(PdfImagePass, EmbeddedGoal) {
  auto goal = [](QualityMode q, std::optional<double> v, std::optional<uint64_t> t) {
    PdfQualitySettings s;
    s.quality.mode = q;
    s.quality.value = v;
    s.quality.target_bytes = t;
    return embedded_quality_goal(s);
  };
  EXPECT_EQ(goal(QualityMode::smart, {}, {}).score, 85.0);
  EXPECT_EQ(goal(QualityMode::smaller, {}, {}).score, 75.0);
  EXPECT_EQ(goal(QualityMode::lossless, {}, {}).mode, QualityGoal::Mode::lossless);
  // A byte target overrides the custom value: 60 is ignored and the default of 85 applies.
  EXPECT_EQ(goal(QualityMode::custom, 60, 1000).score, 85.0);
  // Low custom values are raised to 30.
  EXPECT_EQ(goal(QualityMode::custom, 10, {}).score, 30.0);
  // The top of the scale switches to lossless instead of asking for a score of 100.
  EXPECT_EQ(goal(QualityMode::custom, 100, {}).mode, QualityGoal::Mode::lossless);
  EXPECT_EQ(goal(QualityMode::custom, {}, {}).score, 85.0);
}

}  // namespace
}  // namespace qm::pdf
