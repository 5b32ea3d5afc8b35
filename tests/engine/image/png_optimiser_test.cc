#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/image/still_decode.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/png_metadata.h"
#include "engine/image/png/optimiser/png_layout.h"
#include "engine/image/png/optimiser/png_optimiser.h"
#include "engine/image/png/optimiser/reductions.h"
#include "engine/image/png/optimiser/row_filters.h"
#include "engine/image/png/optimiser/same_pixels.h"
#include "engine/image/png/quantise/palette_quantiser.h"
#include "support/png_images.h"
#include "support/image_fixtures.h"
#include "imagesource/raster/png_decode.h"
#include "platform/deflate.h"

namespace qm {
namespace {

struct Header {
  int colour = -1, depth = -1, interlace = -1;
};

Header header_of(const std::string& png) {
  auto chunks = read_png_chunks(png);
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR") return {};
  const std::string& d = (*chunks)[0].data;
  return {uint8_t(d[9]), uint8_t(d[8]), uint8_t(d[12])};
}

bool has_chunk(const std::string& png, std::string_view type) {
  auto chunks = read_png_chunks(png);
  if (!chunks) return false;
  for (const auto& c : *chunks)
    if (c.type == type) return true;
  return false;
}

// Up to n distinct opaque colours over a 64 × 64 picture, placed at random.
std::vector<uint8_t> n_colours(int n, bool grey = false) {
  std::vector<uint8_t> px(64 * 64 * 4);
  for (uint32_t i = 0; i < 64 * 64; ++i) {
    uint32_t h = i * 0x9E3779B9u;
    h = (h ^ (h >> 16)) * 0x85EBCA6Bu;
    h ^= h >> 13;
    const uint32_t k = i < uint32_t(n) ? i : h % uint32_t(n);
    px[i * 4] = uint8_t(k);
    px[i * 4 + 1] = uint8_t(grey ? k : (k * 67 + (k >> 8) * 128) % 256);
    px[i * 4 + 2] = uint8_t(grey ? k : (k * 151) % 256);
    px[i * 4 + 3] = 255;
  }
  return px;
}

std::vector<uint8_t> black_white() {
  auto px = n_colours(2, true);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = px[i] ? 255 : 0;
  return px;
}

std::string rgb_png(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  test::PngSpec s;
  s.width = w;
  s.height = h;
  s.colour_type = PNG_COLOR_TYPE_RGB;
  for (size_t i = 0; i < rgba.size(); i += 4) s.rows.insert(s.rows.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return test::write_png(s);
}

TEST(PngOptimiser, ReductionsKeepThePixels) {
  KeptMetadata icc;
  icc.icc = srgb_icc_profile();
  test::PngSpec interlaced;
  interlaced.width = interlaced.height = 40;
  interlaced.colour_type = PNG_COLOR_TYPE_RGB;
  interlaced.interlaced = true;
  for (uint8_t v : test::photo_like(40, 40)) interlaced.rows.push_back(v);
  {  // photo_like gives RGBA; keep RGB
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < interlaced.rows.size(); i += 4)
      rgb.insert(rgb.end(), {interlaced.rows[i], interlaced.rows[i + 1], interlaced.rows[i + 2]});
    interlaced.rows = rgb;
  }
  struct Case {
    const char* name;
    std::string png;
    std::vector<int> colour_types;  // any of these
    int depth;                      // -1: any
  };
  const std::vector<Case> cases = {
      {"exact 16-bit becomes 8-bit", test::rgb16_png(40, 30, true), {2, 3}, 8},
      {"inexact 16-bit stays", test::rgb16_png(40, 30, false), {2}, 16},
      {"opaque alpha dropped", test::rgba_png(48, 48, test::photo_like(48, 48)), {2}, 8},
      {"alpha kept", test::rgba_png(48, 48, test::photo_like(48, 48, true)), {6}, 8},
      {"grey pixels become grey", rgb_png(n_colours(200, true), 64, 64), {0}, 8},
      {"RGB profile on grey pixels stays colour",
       rewrite_png_chunks(rgb_png(n_colours(200, true), 64, 64), icc, true), {2, 3}, -1},
      {"256 colours become a palette", rgb_png(n_colours(256), 64, 64), {3}, 8},
      {"257 colours stay RGB", rgb_png(n_colours(257), 64, 64), {2}, 8},
      {"4 colours take 2 bits", test::rgba_png(64, 64, test::flat_graphic(64, 64)), {3}, 2},
      {"black and white take 1 bit", rgb_png(black_white(), 64, 64), {0}, 1},
      {"interlaced becomes plain", test::write_png(interlaced), {2}, 8},
  };
  for (const auto& c : cases) {
    // The thorough mode does the standard mode's work: it runs on the first case only.
    for (auto mode : {PngOptimiserMode::standard, PngOptimiserMode::thorough}) {
      if (mode == PngOptimiserMode::thorough && &c != &cases.front()) continue;
      auto out = optimise_png(c.png, mode);
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
      EXPECT_LE(out->size(), c.png.size()) << c.name;
      auto before = decode_png(c.png), after = decode_png(*out);
      ASSERT_TRUE(before.ok() && after.ok()) << c.name;
      EXPECT_TRUE(pixels_identical(*before, *after)) << c.name;
      const Header h = header_of(*out);
      EXPECT_NE(std::find(c.colour_types.begin(), c.colour_types.end(), h.colour), c.colour_types.end())
          << c.name << ": colour type " << h.colour;
      if (c.depth >= 0) {
        EXPECT_EQ(h.depth, c.depth) << c.name;
      }
      EXPECT_EQ(h.interlace, 0) << c.name;
      EXPECT_EQ(has_chunk(*out, "iCCP"), has_chunk(c.png, "iCCP")) << c.name;
    }
  }
}

TEST(PngOptimiser, PhotosSaveWhatTheKeepRuleNeeds) {
  // Camera-like pictures written by libpng at its defaults; the keep rule needs 5 % off.
  struct Case {
    const char* name;
    bool interlaced;
    double max_ratio;
  } cases[] = {{"photo", false, 0.95}, {"interlaced photo", true, 0.90}};
  std::vector<std::string> outputs;
  for (const Case& c : cases) {
    test::PngSpec s;
    s.width = s.height = 128;
    s.colour_type = PNG_COLOR_TYPE_RGB;
    s.interlaced = c.interlaced;
    const auto px = test::natural_photo(128, 128);
    for (size_t i = 0; i < px.size(); i += 4) s.rows.insert(s.rows.end(), {px[i], px[i + 1], px[i + 2]});
    const std::string png = test::write_png(s);
    auto out = optimise_png(png, PngOptimiserMode::standard);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_LE(double(out->size()), c.max_ratio * double(png.size()))
        << c.name << ": " << out->size() << " of " << png.size();
    EXPECT_EQ(header_of(*out).interlace, 0) << c.name;
    outputs.push_back(*out);
  }
  // The same pixels make the same file whatever the source's layout.
  EXPECT_EQ(outputs[0], outputs[1]);
}

// A trial keeps only its rows' filter types: they build its filtering again byte for byte, for
// every strategy, on colour, palette and low-bit rows.
TEST(PngOptimiser, FilterTypesRebuildTheFiltering) {
  const std::string pngs[] = {rgb_png(test::natural_photo(48, 40), 48, 40),
                              rgb_png(test::blocky_graphic(48, 40), 48, 40),
                              rgb_png(black_white(), 64, 64)};
  for (const std::string& png : pngs) {
    auto layout = pngopt::read_png_layout(png);
    ASSERT_TRUE(layout.ok());
    const pngopt::PixelFormat format = pngopt::reduced_format(*layout);
    const auto rows = pngopt::pack_rows(*layout, format);
    const int bpp = pngopt::filter_distance(format);
    for (auto strategy : pngopt::kAllStrategies) {
      std::vector<uint8_t> types;
      const std::string filtered = pngopt::filter_image(rows, bpp, strategy, &types);
      ASSERT_EQ(types.size(), rows[0].size()) << int(strategy);
      EXPECT_EQ(pngopt::filter_rows(rows, bpp, types), filtered) << int(strategy);
    }
  }
}

// Runs of repeated rows (a repeat's choice and filtered bytes are taken from the row above): each
// row is chosen as its pair of rows alone would be, and filtered as the plain rebuild does, from
// any first row.
TEST(PngOptimiser, RepeatedRowsChooseAndFilterAsEachPairAlone) {
  const auto row_of = [](int seed) {
    std::string r(48, '\0');
    for (size_t i = 0; i < r.size(); ++i) r[i] = char((i * 37 + size_t(seed) * 101 + (i * i) % 13) & 0xFF);
    return r;
  };
  const int pattern[] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 2, 2, 2, 3, 0, 0};
  std::vector<std::vector<std::string>> passes(1);
  for (int k : pattern) passes[0].push_back(row_of(k));
  const auto& rows = passes[0];
  const int bpp = 4;
  for (auto strategy : pngopt::kAllStrategies) {
    SCOPED_TRACE(int(strategy));
    const auto types = pngopt::choose_filters(passes, bpp, strategy);
    ASSERT_TRUE(types && types->size() == rows.size());
    std::vector<uint8_t> kept;
    EXPECT_EQ(pngopt::filter_image(passes, bpp, strategy, &kept), pngopt::filter_rows(passes, bpp, *types));
    EXPECT_EQ(kept, *types);
    if (strategy != pngopt::FilterStrategy::brute_force) {
      for (size_t y = 1; y < rows.size(); ++y) {
        const std::vector<std::vector<std::string>> pair{{rows[y - 1], rows[y]}};
        EXPECT_EQ((*types)[y], pngopt::choose_filters(pair, bpp, strategy)->at(1)) << y;
      }
    }
    const std::string whole = pngopt::filter_rows(passes, bpp, *types);
    for (size_t begin : {size_t(0), size_t(1), size_t(6)}) {
      std::string part;
      pngopt::filter_rows_into(rows, bpp, *types, begin, rows.size(), part);
      EXPECT_EQ(part, whole.substr(begin * (rows[0].size() + 1))) << begin;
    }
  }
  // Mixed types over repeats: each row as its own type asks.
  std::vector<uint8_t> mixed;
  for (size_t y = 0; y < rows.size(); ++y) mixed.push_back(uint8_t(y % 3 == 0 ? 4 : 2));
  std::string part;
  pngopt::filter_rows_into(rows, bpp, mixed, 0, rows.size(), part);
  EXPECT_EQ(part, pngopt::filter_rows(passes, bpp, mixed));
}

// The trials rank the filterings at the quick level (the next one for a drawn picture); the best
// of them is compressed again by the optimal-parse coder, so the image data is never larger than that.
TEST(PngOptimiser, OptimalCoderRunsOnTheFilteringTheTrialsChose) {
  struct Case {
    const char* name;
    std::string png;
    bool drawn;
  } cases[] = {
      {"photo", rgb_png(test::natural_photo(96, 80), 96, 80), false},
      {"palette drawing", rgb_png(test::blocky_graphic(96, 80), 96, 80), true},
  };
  for (const Case& c : cases) {
    auto layout = pngopt::read_png_layout(c.png);
    ASSERT_TRUE(layout.ok()) << c.name;
    std::vector<std::string> filterings;
    for (auto order : {pngopt::PaletteOrder::first_seen, pngopt::PaletteOrder::most_used}) {
      const pngopt::PixelFormat format = pngopt::reduced_format(*layout, order);
      const auto rows = pngopt::pack_rows(*layout, format);
      for (auto strategy : pngopt::kAllStrategies)
        filterings.push_back(pngopt::filter_image(rows, pngopt::filter_distance(format), strategy));
    }
    auto best_at = [&](int level, std::string& chosen) {
      size_t quick = SIZE_MAX;
      for (const std::string& f : filterings) {
        const size_t size = deflate_compress(f, level, DeflateWrapper::zlib)->size();
        if (size < quick) quick = size, chosen = f;
      }
      return quick;
    };
    std::string chosen;
    size_t quick = best_at(kTrialLevel, chosen);
    const bool drawn = double(quick) < kDrawnShare * double(chosen.size());
    EXPECT_EQ(drawn, c.drawn) << c.name;
    if (drawn) quick = best_at(kDrawnTrialLevel, chosen);
    const size_t strongest = pngopt::optimal_zlib(chosen, kFinalSettings)->size();
    ASSERT_LT(strongest, quick) << c.name;

    auto out = optimise_png(c.png, PngOptimiserMode::standard);
    ASSERT_TRUE(out.ok()) << c.name;
    auto chunks = read_png_chunks(*out);
    ASSERT_TRUE(chunks) << c.name;
    size_t idat = 0;
    for (const auto& chunk : *chunks)
      if (chunk.type == "IDAT") idat += chunk.data.size();
    EXPECT_LE(idat, strongest) << c.name;
  }
}

TEST(PngOptimiser, KeepsChunksAndNeverGrows) {
  // Text stays; an animation and an already small file come back as they are.
  const std::string png = test::rgba_png(64, 64, test::flat_graphic(64, 64));
  const std::string text = test::png_insert_before(png, "IDAT", test::png_chunk("tEXt", std::string("Title\0x", 7)));
  auto out = optimise_png(text, PngOptimiserMode::standard);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(has_chunk(*out, "tEXt"));
  auto again = optimise_png(*out, PngOptimiserMode::standard);
  ASSERT_TRUE(again.ok());
  EXPECT_LE(again->size(), out->size());
  const std::string apng = test::png_insert_before(png, "IDAT", test::png_chunk("acTL", std::string(8, '\0')));
  auto same = optimise_png(apng, PngOptimiserMode::standard);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, apng);
}

// Every filter trial and every final compression reports, each share in (0, 1], the last 1.
TEST(PngOptimiser, ReportsEachTrial) {
  const std::string png = test::rgba_png(16, 16, test::photo_like(16, 16));
  const std::string palette = rgb_png(n_colours(40), 64, 64);
  struct Case {
    const std::string* png;
    PngOptimiserMode mode;
    size_t at_least;
  } cases[] = {
      {&png, PngOptimiserMode::standard, std::size(pngopt::kAllStrategies) + 2},
      {&png, PngOptimiserMode::thorough, std::size(pngopt::kAllStrategies) + 4},
      // Both palette orders are tried.
      {&palette, PngOptimiserMode::standard, 2 * std::size(pngopt::kAllStrategies) + 2},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::vector<double> seen;
    auto out = optimise_png(*c.png, c.mode, nullptr, [&](double f) {
      std::lock_guard lock(mu);
      seen.push_back(f);
    });
    ASSERT_TRUE(out.ok());
    EXPECT_GE(seen.size(), c.at_least);
    EXPECT_DOUBLE_EQ(*std::max_element(seen.begin(), seen.end()), 1.0);
    for (double f : seen) EXPECT_TRUE(f > 0 && f <= 1.0) << f;
  }
}

TEST(PngOptimiser, StopsAndFails) {
  std::atomic<bool> stop{true};
  auto stopped = optimise_png(test::rgba_png(16, 16, test::photo_like(16, 16)), PngOptimiserMode::standard, &stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
  auto bad = optimise_png("\x89PNG\r\n\x1a\n garbage", PngOptimiserMode::standard);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::engine_failed);
  // Image data cut short fails in our reader and in libpng alike.
  std::string png = test::rgba_png(16, 16, test::photo_like(16, 16));
  auto chunks = *read_png_chunks(png);
  for (auto& c : chunks)
    if (c.type == "IDAT") c = PngChunk{"IDAT", c.data.substr(0, c.data.size() / 2), {}};
  auto cut = optimise_png(write_png_chunks(chunks), PngOptimiserMode::standard);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code, ErrorCode::engine_failed);
}

// An 8-bit RGB PNG whose rows are all one row of noise: tiny, but large once unpacked.
std::string same_rows_png(uint32_t width, uint32_t height) {
  std::string row(size_t{width} * 3 + 1, '\0');
  uint32_t h = 1;
  for (size_t i = 1; i < row.size(); ++i) {
    h = h * 1664525u + 1013904223u;
    row[i] = char(h >> 24);
  }
  std::string raw;
  raw.reserve(row.size() * height);
  for (uint32_t y = 0; y < height; ++y) raw += row;
  std::string ihdr;
  test::put_be32(ihdr, width);
  test::put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", ihdr) +
         test::png_chunk("IDAT", *deflate_compress(raw, 1, DeflateWrapper::zlib)) + test::png_chunk("IEND", "");
}

// A picture past the optimal coder's size (its trials ranked on a sample of its rows, its winner
// compressed in pieces) keeps its pixels and shrinks; a stop raised at its first report ends it.
TEST(PngOptimiser, LargePictureKeepsPixelsAndStops) {
  const std::string png = same_rows_png(4800, 4700);
  auto out = optimise_png(png, PngOptimiserMode::standard);
  ASSERT_TRUE(out.ok());
  EXPECT_LT(out->size(), png.size());
  auto before = decode_png(png);
  auto after = decode_png(*out);
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_TRUE(pixels_identical(*before, *after));

  std::atomic<bool> stop{false};
  size_t reports = 0;
  auto stopped = optimise_png(png, PngOptimiserMode::standard, &stop, [&](double) {
    ++reports;
    stop.store(true);
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
  EXPECT_GE(reports, 1u);
}

// A palette source (8-bit and 2-bit indices) is counted and re-packed by its indices: optimised
// again, it shows the same pixels.
TEST(PngOptimiser, PaletteSourcesKeepThePixels) {
  for (int n : {40, 3}) {
    auto first = optimise_png(rgb_png(n_colours(n), 64, 64), PngOptimiserMode::standard);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(header_of(*first).colour, 3) << n;
    auto again = optimise_png(*first, PngOptimiserMode::standard);
    ASSERT_TRUE(again.ok());
    auto a = decode_png(*first);
    auto b = decode_png(*again);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(pixels_identical(*a, *b)) << n;
    auto layout = pngopt::read_png_layout(*first);
    ASSERT_TRUE(layout.ok());
    const auto rows = pngopt::pack_rows(*layout, pngopt::reduced_format(*layout, pngopt::PaletteOrder::most_used));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 64u) << n;
  }
}

// Photos quantised to palettes (undithered and dithered) and a 16-bit grey photo, written by
// libpng at its defaults: both modes keep their pixels and their format and come out smaller,
// the thorough mode never larger than the standard one.
TEST(PngOptimiser, PhotoPalettesAndDeepGreySave) {
  const uint32_t w = 160, h = 120;
  const auto photo = test::natural_photo(w, h, 6);
  auto palette_png = [&](int colours, bool dither) {
    const IndexedImage q = quantise_opaque(photo, w, h, colours, dither);
    test::PngSpec s;
    s.width = w;
    s.height = h;
    s.colour_type = PNG_COLOR_TYPE_PALETTE;
    for (const auto& e : q.palette) s.palette.push_back(png_color{e[0], e[1], e[2]});
    s.rows = q.indices;
    return test::write_png(s);
  };
  test::PngSpec grey;
  grey.width = w;
  grey.height = h;
  grey.colour_type = PNG_COLOR_TYPE_GRAY;
  grey.bit_depth = 16;
  for (size_t i = 0; i < photo.size(); i += 4) {
    // The light at 16 bits, the low byte from the neighbours' share as a resampling leaves it.
    const uint32_t v = (photo[i] * 54u + photo[i + 1] * 183u + photo[i + 2] * 19u) +
                       (i >= 4 ? photo[i - 3] : 0u);
    grey.rows.push_back(uint8_t(v >> 8));
    grey.rows.push_back(uint8_t(v & 0xFF));
  }
  const struct Case {
    const char* name;
    std::string png;
    int colour, depth;
  } cases[] = {
      {"16 colours", palette_png(16, false), 3, 4},
      {"64 colours dithered", palette_png(64, true), 3, 8},
      {"200 colours dithered", palette_png(200, true), 3, 8},
      {"16-bit grey", test::write_png(grey), 0, 16},
  };
  for (const Case& c : cases) {
    auto before = decode_png(c.png);
    ASSERT_TRUE(before.ok()) << c.name;
    size_t standard = 0;
    for (auto mode : {PngOptimiserMode::standard, PngOptimiserMode::thorough}) {
      auto out = optimise_png(c.png, mode);
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_LT(out->size(), c.png.size()) << c.name;
      auto after = decode_png(*out);
      ASSERT_TRUE(after.ok()) << c.name;
      EXPECT_TRUE(pixels_identical(*before, *after)) << c.name;
      const Header hd = header_of(*out);
      EXPECT_EQ(hd.colour, c.colour) << c.name;
      EXPECT_EQ(hd.depth, c.depth) << c.name;
      if (mode == PngOptimiserMode::standard) standard = out->size();
      else EXPECT_LE(out->size(), standard) << c.name;
    }
  }
}

// A stop raised before the image data inflates ends the read; the row-by-row check of two files
// tells the same pixels from different ones.
TEST(PngLayout, ReaderStopsAndRowCheckCompares) {
  const std::string png = test::rgba_png(40, 30, test::photo_like(40, 30, true));
  std::atomic<bool> stop{true};
  auto r = pngopt::read_png_layout(png, &stop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  auto out = optimise_png(png, PngOptimiserMode::standard);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(pngopt::same_pixels_by_rows(png, *out), true);
  std::vector<uint8_t> other = test::photo_like(40, 30, true);
  other[7] ^= 1;
  EXPECT_EQ(pngopt::same_pixels_by_rows(png, test::rgba_png(40, 30, other)), false);
  EXPECT_EQ(pngopt::same_pixels_by_rows(png, "garbage"), false);
  EXPECT_EQ(pngopt::same_pixels_by_rows(png, png, &stop), std::nullopt);
}

TEST(PngLayout, ReaderRejectsImpossibleSizes) {
  // A header claiming 20000 × 20000 over a few bytes of data is refused before any allocation.
  std::string ihdr;
  for (uint32_t v : {20000u, 20000u}) test::put_be32(ihdr, v);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", ihdr) +
                          test::png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                          test::png_chunk("IEND", "");
  auto r = pngopt::read_png_layout(png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "png data: too little image data");
}

}  // namespace
}  // namespace qm
