// CMYK files with a CMYK profile are drawn into sRGB through that profile, untagged ones through
// the standard CMYK profile; CIE L*a*b* TIFFs through lcms2's Lab.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/image/jpeg/jpeg_markers.h"
#include "imagesource/colour_convert.h"
#include "imagesource/image_source.h"
#include "imagesource/tiff_memory.h"
#include "support/plain_jpeg.h"

namespace qm {
namespace {

// A CMYK profile whose table maps ink to Lab through a plain ink model with a tint, so a
// conversion through it differs clearly from the plain one.
std::string cmyk_profile() {
  // A null context selects the global context of lcms2.
  cmsContext ctx = nullptr;
  cmsHPROFILE p = cmsCreateProfilePlaceholder(ctx);
  cmsSetProfileVersion(p, 2.1);
  // An output profile with CMYK data and Lab as its connection space is read from ink to Lab
  // through its AToB0 tag, the one table written below.
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // The ink model works in RGB, so this transform turns its results into the Lab values that the
  // table stores.
  cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
  cmsPipeline* pipe = cmsPipelineAlloc(ctx, 4, 3);
  // Nine grid points on each of the four ink axes give 9^4 = 6561 nodes with three outputs each.
  // The table starts without data and the sampler fills it.
  cmsStage* clut = cmsStageAllocCLut16bit(ctx, 9, 4, 3, nullptr);
  // lcms2 calls the sampler once per node. It takes a plain function pointer, so the lambda cannot
  // capture anything, and to_lab travels through the user pointer instead.
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* user) -> cmsInt32Number {
        // Inputs run from 0 for no ink to 65535 for full ink, so k is the share of light that the
        // black ink lets through.
        const double k = 1.0 - in[3] / 65535.0;
        // No ink gives 0.9, 1.0, 0.9, a slightly green paper instead of pure white, and full black
        // gives 0, 0, 0.1. These offsets are what a plain conversion would miss.
        double rgb[3] = {(1.0 - in[0] / 65535.0) * k * 0.9, (1.0 - in[1] / 65535.0) * k,
                         (1.0 - in[2] / 65535.0) * k * 0.8 + 0.1};
        cmsCIELab l;
        cmsDoTransform(static_cast<cmsHTRANSFORM>(user), rgb, &l, 1);
        cmsFloat2LabEncoded(out, &l);
        return 1;
      },
      to_lab, 0);
  // The pipeline owns the stage once it is inserted, so freeing the pipeline later also frees the
  // table.
  cmsPipelineInsertStage(pipe, cmsAT_BEGIN, clut);
  cmsWriteTag(p, cmsSigAToB0Tag, pipe);
  cmsUInt32Number size = 0;
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // Saving to a null buffer only reports the size needed; the second call fills a string of
  // exactly that size.
  cmsSaveProfileToMem(p, nullptr, &size);
  std::string out(size, '\0');
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsPipelineFree(pipe);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  cmsCloseProfile(p);
  return out;
}

// A CMYK JPEG of the samples, with the profile unless it is empty; with the Adobe marker (samples
// stored inverted) unless `adobe` is false.
std::string cmyk_jpeg(const std::vector<uint8_t>& samples, uint32_t w, uint32_t h, const std::string& icc,
                      bool adobe = true) {
  // Quality 100 keeps the coding loss small enough for the decoded colours to be compared with
  // computed ones.
  test::PlainJpegOptions o;
  o.quality = 100;
  o.adobe = adobe;
  KeptMetadata kept;
  if (!icc.empty()) kept.icc = icc;
  // A large profile is split over several APP2 segments in a JPEG, so each marker returned is
  // passed on, in order.
  for (JpegMarker& m : write_jpeg_markers(kept)) o.segments.emplace_back(m.code, std::move(m.payload));
  return test::plain_jpeg(samples.data(), w, h, 4, JCS_CMYK, o);
}

// Draws four flat patches through the file's own profile and compares them with a direct lcms2
// conversion of the same ink values. It also checks that a conversion without the profile would
// have given visibly different colours.
TEST(CmykProfile, JpegDrawnThroughItsProfile) {
  const std::string icc = cmyk_profile();
  const uint8_t patches[4][4] = {{255, 255, 255, 255}, {55, 205, 255, 235}, {255, 80, 140, 255}, {120, 120, 60, 200}};
  const uint32_t w = 64, h = 16;
  std::vector<uint8_t> samples(size_t{w} * h * 4);
  // Each patch is 16 pixels wide, a multiple of the 8-pixel JPEG block, so no block mixes two
  // patches.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) samples[(size_t{y} * w + x) * 4 + k] = patches[x / 16][k];
  const std::string jpeg = cmyk_jpeg(samples, w, h, icc);
  auto source = image_source_from_bytes(jpeg);
  ASSERT_TRUE(source);
  auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  EXPECT_FALSE(frame->icc);  // the CMYK profile does not describe the RGB samples

  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  // The _REV layout reads 255 as no ink, which matches the inverted samples of an Adobe JPEG.
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_CMYK_8_REV, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  ASSERT_TRUE(t);
  int plain_differs = 0;  // the plain conversion must be told apart
  for (int p = 0; p < 4; ++p) {
    uint8_t want[3];
    cmsDoTransform(t, patches[p], want, 1);
    // Picks the pixel in row 8 at the centre of patch p: for p = 2 that is column 40, at byte (8 *
    // 64 + 40) * 4 = 2208.
    const uint8_t* got = &frame->pixels8[(size_t{8} * w + p * 16 + 8) * 4];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 4) << "patch " << p << " channel " << k;
    // The plain conversion multiplies each inverted ink by the inverted black: patch 1 gives 55 *
    // 235 / 255 = 50 for red. Channels more than 8 levels from the profile's answer are counted,
    // and with none the test could not tell the two ways apart.
    for (int k = 0; k < 3; ++k)
      plain_differs += std::abs(int(patches[p][k]) * patches[p][3] / 255 - int(want[k])) > 8;
  }
  EXPECT_GT(plain_differs, 0);
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
}

// An 8-bit CMYK TIFF of the samples (ink amounts: 0 = none), with the profile unless it is empty.
std::string cmyk_tiff(const std::vector<uint8_t>& samples, uint32_t w, uint32_t h, const std::string& icc) {
  // The string receives the file's bytes, so it has to outlive the handle that writes into it.
  std::string tiff;
  auto t = imgsrc::create_tiff_memory(tiff, false);
  if (!t || !t->tif) return {};
  TIFF* tif = t->tif.get();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
  // libtiff takes a non-const row buffer, hence the cast. Rows go in from top to bottom into the
  // single strip.
  for (uint32_t y = 0; y < h; ++y)
    TIFFWriteScanline(tif, const_cast<uint8_t*>(samples.data() + size_t{y} * w * 4), y, 0);
  // libtiff writes the directory when the file is closed, so the handle must go before the string
  // is returned.
  t.reset();
  return tiff;
}

// TIFF stores ink amounts directly, the reverse of the Adobe JPEG above, so the reference uses
// TYPE_CMYK_8 without _REV. No lossy coding is involved, which is why the colours must match
// exactly.
TEST(CmykProfile, TiffDrawnThroughItsProfile) {
  const std::string icc = cmyk_profile();
  const uint8_t ink[4] = {200, 50, 0, 20};  // ink amounts: 0 = none
  std::vector<uint8_t> samples;
  for (int i = 0; i < 8 * 4; ++i) samples.insert(samples.end(), ink, ink + 4);
  const std::string tiff = cmyk_tiff(samples, 8, 4, icc);
  auto source = image_source_from_bytes(tiff);
  ASSERT_TRUE(source);
  auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  EXPECT_FALSE(frame->icc);
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_CMYK_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  uint8_t want[3];
  cmsDoTransform(t, ink, want, 1);
  // The pixels are all the same ink, so the first one is enough to compare.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(frame->pixels8[k], want[k]) << k;
  EXPECT_EQ(frame->pixels8[3], 255);
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
}

// Untagged CMYK is drawn through the standard CMYK profile: the same pixels as the same file
// tagged with that profile.
TEST(CmykProfile, UntaggedDrawnThroughTheStandardProfile) {
  const std::string standard(imgsrc::default_cmyk_profile());
  ASSERT_FALSE(standard.empty()) << "the standard CMYK profile is not installed";
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> samples(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k)  // 16 × 16 patches of varied ink
        samples[(size_t{y} * w + x) * 4 + k] = uint8_t((x / 16 * 85 + y / 16 * 37 + k * 60) % 256);
  struct Case {
    const char* name;
    // The builder takes the profile as its argument, so each kind of file can be made twice from
    // the same samples, once without and once with the standard profile.
    std::function<std::string(const std::string& icc)> make;
  };
  const std::vector<Case> cases = {
      {"Adobe JPEG", [&](const std::string& icc) { return cmyk_jpeg(samples, w, h, icc, true); }},
      {"plain JPEG", [&](const std::string& icc) { return cmyk_jpeg(samples, w, h, icc, false); }},
      {"TIFF", [&](const std::string& icc) { return cmyk_tiff(samples, w, h, icc); }},
  };
  // Both files of a pair share one container and one sample convention, so the profile tag is the
  // only difference between them.
  for (const auto& c : cases) {
    auto untagged_source = image_source_from_bytes(c.make(""));
    auto tagged_source = image_source_from_bytes(c.make(standard));
    ASSERT_TRUE(untagged_source && tagged_source) << c.name;
    auto untagged = decode_frame(*untagged_source, 0);
    auto tagged = decode_frame(*tagged_source, 0);
    ASSERT_TRUE(untagged.ok() && tagged.ok()) << c.name;
    EXPECT_FALSE(untagged->icc) << c.name;
    ASSERT_EQ(untagged->pixels8.size(), tagged->pixels8.size()) << c.name;
    // Differences of one level are allowed as rounding. Larger ones are counted and reported once,
    // instead of raising a failure for each of the 64 * 64 * 4 = 16384 samples.
    int off = 0;
    for (size_t i = 0; i < tagged->pixels8.size(); ++i)
      off += std::abs(int(untagged->pixels8[i]) - int(tagged->pixels8[i])) > 1;
    EXPECT_EQ(off, 0) << c.name;
  }
}

// A 4 × 1 L*a*b* TIFF of the given pixels: signed a* and b* (CIELAB) or offset ones (ICCLAB).
std::string lab_tiff(const std::vector<uint8_t>& lab, uint16_t photometric) {
  std::string tiff;
  auto h = imgsrc::create_tiff_memory(tiff, false);
  if (!h || !h->tif) return {};
  TIFF* tif = h->tif.get();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
  TIFFWriteScanline(tif, const_cast<uint8_t*>(lab.data()), 0, 0);
  // Closing the handle completes the file in the string, as in cmyk_tiff.
  h.reset();
  return tiff;
}

// Runs the same four colours through both TIFF encodings of Lab and compares the result with one
// lcms2 transform. The encodings differ only in how a* and b* are stored, so a mix-up of the two
// shifts the hue strongly.
TEST(LabTiff, DrawnThroughLcmsLab) {
  // White, mid grey, a red and a blue inside the sRGB gamut, as L* a* b*.
  const double colours[4][3] = {{100, 0, 0}, {50, 0, 0}, {54, 80, 67}, {40, 20, -60}};
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  ASSERT_TRUE(t);
  for (uint16_t photometric : {uint16_t(PHOTOMETRIC_CIELAB), uint16_t(PHOTOMETRIC_ICCLAB)}) {
    const bool signed_ab = photometric == PHOTOMETRIC_CIELAB;
    std::vector<uint8_t> samples;
    for (const auto& c : colours) {
      // L* runs from 0 to 100 and is spread over a byte: 50 becomes 127.5, rounded to 128.
      samples.push_back(uint8_t(std::lround(c[0] * 255.0 / 100.0)));
      for (int k = 1; k < 3; ++k) {
        const long v = std::lround(c[k]);
        // A b* of -60 is stored as 196 in two's complement for CIELAB and as 68 with the offset of
        // 128 for ICCLAB.
        samples.push_back(uint8_t(signed_ab ? v & 0xFF : v + 128));
      }
    }
    const std::string tiff = lab_tiff(samples, photometric);
    auto source = image_source_from_bytes(tiff);
    ASSERT_TRUE(source) << photometric;
    auto frame = decode_frame(*source, 0);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    for (int p = 0; p < 4; ++p) {
      // The reference starts from the stored bytes, not from the colours above, so the rounding to
      // 8 bits does not count as an error: the byte 128 stands for an L* of about 50.2, and both
      // 196 and 68 turn back into -60.
      const cmsCIELab in{samples[p * 3] * 100.0 / 255.0,
                         double(signed_ab ? int8_t(samples[p * 3 + 1]) : samples[p * 3 + 1] - 128),
                         double(signed_ab ? int8_t(samples[p * 3 + 2]) : samples[p * 3 + 2] - 128)};
      uint8_t want[3];
      cmsDoTransform(t, &in, want, 1);
      // Two levels of tolerance leave room for rounding differences between the decoder's path and
      // this floating-point input.
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(frame->pixels8[p * 4 + k], want[k], 2) << photometric << " pixel " << p << " channel " << k;
      EXPECT_EQ(frame->pixels8[p * 4 + 3], 255);
    }
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
}

}  // namespace
}  // namespace qm
