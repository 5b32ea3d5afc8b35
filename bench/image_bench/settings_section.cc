// Encoder settings at the same score: for AVIF and WebP at target 85, the bytes of our search's
// kept output beside the smallest output of each encoder setting that reaches the target (found
// by bisecting the quality, 1 apart), stock ones included (cwebp's: method 4, no sharp YUV;
// avifenc's: speed 6, libaom's default tune, 4:4:4 or 4:2:0, plain chroma averaging). Shows
// whether an excess comes from where the search lands (ours ÷ the same setting's smallest) or
// from the setting (the setting's smallest ÷ the smallest stock one).
#include <avif/avif.h>
#include <webp/encode.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "../bench_common.h"
#include "engine/image/avif/avif_codec.h"
#include "engine/image/avif/avif_driver.h"
#include "engine/image/quality_search.h"
#include "engine/image/webp/webp_candidates.h"
#include "engine/image/webp/webp_codec.h"
#include "support/png_images.h"
#include "quality/metric.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

// The sweep of settings needs the full 85 to pass; there is no half-point allowance here.
constexpr double kTarget = 85.0;

struct Made {
  uint64_t bytes = 0;
  double score = 0;
};

// The smallest quality in [low, high] whose output scores at least the target, by bisection
// (the score rises with the quality but for noise of a few tenths).
std::optional<Made> smallest_passing(const std::function<std::optional<Made>(int)>& encode, int low, int high) {
  std::optional<Made> best;
  while (low <= high) {
    // From 20 to 98 the first try is 59; a pass moves on to 20–58 and tries 39, a miss moves to
    // 60–98 and tries 79. At most seven encodes cover the range.
    const int mid = (low + high) / 2;
    const auto m = encode(mid);
    // A failed encode counts as a miss and sends the search upwards. After a pass only lower
    // qualities are tried, so a later pass can simply replace `best`.
    if (m && m->score >= kTarget) {
      best = m;
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return best;
}

// One row of the AVIF comparison: the encoder settings held fixed while the quality is bisected.
struct AvifVariant {
  const char* name;
  avifPixelFormat format;
  bool sharp;
  const char* tune;  // libaom's default is psnr
  int speed;
};

// Makes one AVIF at quality `q` and scores it: RGBA to YUV, encode, decode again, compare with the
// prepared reference. The score therefore includes the loss from the colour conversion. A failure
// at any step gives no result, which the bisection reads as a miss. The picture must hold 8-bit
// pixels, or std::get throws.
std::optional<Made> avif_encode(const RgbaImage& image, const MetricReference& ref, const AvifVariant& v, int q) {
  // The deleter frees the image on every early return below.
  std::unique_ptr<avifImage, decltype(&avifImageDestroy)> avif(avifImageCreate(image.width, image.height, 8, v.format),
                                                               avifImageDestroy);
  avif->yuvRange = AVIF_RANGE_FULL;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, avif.get());
  // A copy, because avifRGBImage takes a non-const pixel pointer; it has to live until the
  // conversion is done.
  std::vector<uint8_t> px = std::get<Bits8>(image.pixels);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = px.data();
  // Rows are packed with no padding, four bytes a pixel: a width of 1024 gives 4096.
  rgb.rowBytes = image.width * 4;
  // Alpha is left out of the conversion, so only colour is encoded.
  rgb.ignoreAlpha = AVIF_TRUE;
  // Sharp YUV is an optional part of libavif. Where it was not built in, the conversion fails,
  // every quality misses, and the row prints as having no output.
  rgb.chromaDownsampling = v.sharp ? AVIF_CHROMA_DOWNSAMPLING_SHARP_YUV : AVIF_CHROMA_DOWNSAMPLING_AUTOMATIC;
  if (avifImageRGBToYUV(avif.get(), &rgb) != AVIF_RESULT_OK) return std::nullopt;
  auto bytes = run_avif_encoder(avif.get(), q, v.speed, false, v.tune);
  if (!bytes.ok()) return std::nullopt;
  auto decoded = decode_avif(*bytes);
  if (!decoded.ok()) return std::nullopt;
  auto score = compare_images(ref, *decoded, never_cancelled);
  if (!score) return std::nullopt;
  return Made{bytes->size(), *score};
}

// The WebP counterpart of avif_encode: encode with libwebp, decode, score against the same
// reference, and give no result on failure. Settings not named here keep libwebp's defaults from
// WebPConfigInit.
std::optional<Made> webp_encode(const RgbaImage& image, const MetricReference& ref, int method, bool sharp, int q) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = float(q);
  config.method = method;
  config.use_sharp_yuv = sharp;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.width = int(image.width);
  pic.height = int(image.height);
  pic.use_argb = sharp;  // sharp YUV applies when the encoder converts an ARGB picture itself
  const auto& px = std::get<Bits8>(image.pixels);
  if (!WebPPictureImportRGBA(&pic, px.data(), int(image.width * 4))) return std::nullopt;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // WebPEncode hands its output to this callback piece by piece, and the callback finds its buffer
  // through custom_ptr, so both must be set before encoding.
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  // The result is kept rather than tested at once, so the picture and the writer are released
  // whether or not the encode worked.
  const bool ok = WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  // Copied out before the writer is cleared, since clearing frees the memory it points to.
  std::string bytes(reinterpret_cast<char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return std::nullopt;
  auto decoded = decode_webp(bytes);
  if (!decoded.ok()) return std::nullopt;
  auto score = compare_images(ref, *decoded, never_cancelled);
  if (!score) return std::nullopt;
  return Made{bytes.size(), *score};
}

// `stock` is the divisor, so callers print rows only once a stock output exists. A setting that
// never reached the target still gets a line, which keeps the table complete.
void print_row(const char* name, const std::optional<Made>& m, uint64_t stock) {
  if (!m) {
    std::printf("    %-34s (no output: target not reached, or sharp YUV missing from libavif)\n", name);
    return;
  }
  std::printf("    %-34s %9llu bytes  score %5.1f  / smallest stock %.3f\n", name, (unsigned long long)m->bytes,
              m->score, double(m->bytes) / double(stock));
}

}  // namespace

void settings_section(const std::vector<std::string>&) {
  std::printf("\n== AVIF and WebP settings at the same score (target %.0f) ==\n", kTarget);
  std::vector<BenchImage> images;
  images.push_back({"natural photo 1024x768", test::rgba8_image(1024, 768, test::natural_photo(1024, 768, 4)), false});
  // Graphic pictures are left out: this comparison is about photos.
  for (auto& b : generated_images())
    if (!b.graphic) images.push_back(std::move(b));
  std::vector<double> avif_ratio, webp_ratio;
  for (const BenchImage& img : images) {
    // Prepared once per picture and shared by every encode below, so all settings are scored
    // against the same reference.
    const MetricReference ref = prepare_reference(img.image);
    std::printf("  %s\n", img.name.c_str());

    // WebP: ours, then each setting's smallest passing output.
    ImageEncodeOptions wopt;
    wopt.goal = QualityGoal::target_score(kTarget);
    auto ours_w = search_webp_still(wopt, img.image, KeptMetadata{});
    // The baseline for WebP: method 4 without sharp YUV. The three after it change the method, the
    // chroma conversion or both, over the same quality range, so differences in size come from the
    // setting.
    const auto w_stock = smallest_passing([&](int q) { return webp_encode(img.image, ref, 4, false, q); }, 20, 98);
    const auto w_m6 = smallest_passing([&](int q) { return webp_encode(img.image, ref, 6, false, q); }, 20, 98);
    const auto w_m6s = smallest_passing([&](int q) { return webp_encode(img.image, ref, 6, true, q); }, 20, 98);
    const auto w_m4s = smallest_passing([&](int q) { return webp_encode(img.image, ref, 4, true, q); }, 20, 98);
    uint64_t w_best = UINT64_MAX;
    for (const auto& m : {w_stock, w_m6, w_m6s, w_m4s})
      if (m) w_best = std::min(w_best, m->bytes);
    if (w_stock) w_best = std::min(w_best, w_stock->bytes);
    // The ratio needs both sides; a picture where either is missing adds nothing to the WebP mean.
    if (ours_w.ok() && *ours_w && w_stock) {
      const Candidate& c = **ours_w;
      std::printf("    WebP ours (search)                 %9zu bytes  score %5.1f  / smallest stock %.3f\n",
                  c.bytes.size(), c.score, double(c.bytes.size()) / double(w_stock->bytes));
      webp_ratio.push_back(double(c.bytes.size()) / double(w_stock->bytes));
    }
    if (w_stock) {
      print_row("WebP stock cwebp (m4, plain YUV)", w_stock, w_stock->bytes);
      print_row("WebP m6, plain YUV", w_m6, w_stock->bytes);
      print_row("WebP m6, sharp YUV", w_m6s, w_stock->bytes);
      print_row("WebP m4, sharp YUV", w_m4s, w_stock->bytes);
    }

    // AVIF 4:2:0 (photos): ours, then each setting's smallest passing output.
    ImageEncodeOptions aopt;
    aopt.goal = QualityGoal::target_score(kTarget);
    const AvifSearchClosure closure{img.image, false, false, KeptMetadata{}, aopt, ref, avif_tuning(), nullptr};
    // Our own search runs over qualities 20 to 95 starting at 60, the same bounds the variants are
    // bisected in, and passes its `final` flag on to the candidate encoder.
    auto ours_a = search_quality(aopt, 20, 95, 60, [&](uint32_t q, bool final) { return avif_candidate(closure, q, final); },
                                 Finish{SearchFinish::reencode, {}});
    // The name does more than label the row: those starting with "AVIF stock" form the baseline,
    // so renaming one changes the divisor. The last two differ only in speed, the two before them
    // only in chroma format.
    const AvifVariant variants[] = {
        {"AVIF stock 4:4:4 s6 tune psnr", AVIF_PIXEL_FORMAT_YUV444, false, "psnr", 6},
        {"AVIF stock 4:2:0 s6 tune psnr", AVIF_PIXEL_FORMAT_YUV420, false, "psnr", 6},
        {"AVIF 4:2:0 s6 sharp YUV, tune ssim", AVIF_PIXEL_FORMAT_YUV420, true, "ssim", 6},
        {"AVIF 4:2:0 s6 plain, tune ssim", AVIF_PIXEL_FORMAT_YUV420, false, "ssim", 6},
        {"AVIF 4:4:4 s6 tune ssim", AVIF_PIXEL_FORMAT_YUV444, false, "ssim", 6},
        {"AVIF 4:4:4 s4 tune ssim", AVIF_PIXEL_FORMAT_YUV444, false, "ssim", 4},
    };
    std::vector<std::optional<Made>> made;
    // The highest value stands for "no stock output yet", so the first one that passes always
    // replaces it.
    uint64_t a_stock = UINT64_MAX;
    for (const AvifVariant& v : variants) {
      made.push_back(smallest_passing([&](int q) { return avif_encode(img.image, ref, v, q); }, 20, 95));
      // Takes the smaller of the stock 4:4:4 and 4:2:0 outputs, so ours is held against whichever
      // suits the picture better.
      if (made.back() && std::string_view(v.name).starts_with("AVIF stock")) a_stock = std::min(a_stock, made.back()->bytes);
    }
    // Without a stock output there is nothing to divide by, so this picture's AVIF rows are
    // skipped; its WebP result is already recorded.
    if (a_stock == UINT64_MAX) continue;
    if (ours_a.ok() && *ours_a) {
      const Candidate& c = **ours_a;
      std::printf("    AVIF ours (search)                 %9zu bytes  score %5.1f  / smallest stock %.3f\n",
                  c.bytes.size(), c.score, double(c.bytes.size()) / double(a_stock));
      avif_ratio.push_back(double(c.bytes.size()) / double(a_stock));
    }
    // `made` was filled in the order of `variants`, so one index serves both.
    for (size_t i = 0; i < made.size(); ++i) print_row(variants[i].name, made[i], a_stock);
  }
  // Each picture weighs the same in these means, whatever its size. A format with no ratios prints
  // NaN.
  std::printf("  ours / smallest stock output at %.0f: WebP geomean %.3f, AVIF geomean %.3f (goal <= 1.08)\n", kTarget,
              geomean(webp_ratio), geomean(avif_ratio));
}

}  // namespace qm::bench
