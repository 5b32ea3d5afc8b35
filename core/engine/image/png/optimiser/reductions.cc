#include "engine/image/png/optimiser/reductions.h"

#include <algorithm>
#include <unordered_map>

namespace qm::pngopt {

namespace {

struct Scan {
  bool to8 = true;  // every 16-bit sample has equal bytes
  bool opaque = true;
  bool grey = true;
  bool binary_alpha = true;  // every alpha is 0 or full
  std::optional<std::array<uint32_t, 3>> clear_colour;  // the one colour of transparent pixels
  bool clear_colours_agree = true;
};

template <class T>
Scan scan(const std::vector<T>& px, uint32_t full) {
  Scan s;
  for (size_t i = 0; i < px.size(); i += 4) {
    const uint32_t r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
    if constexpr (sizeof(T) == 2)
      if (r % 257 || g % 257 || b % 257 || a % 257) s.to8 = false;
    if (a != full) s.opaque = false;
    if (r != g || g != b) s.grey = false;
    if (a != 0 && a != full) s.binary_alpha = false;
    if (a == 0) {
      const std::array<uint32_t, 3> c{r, g, b};
      if (!s.clear_colour) s.clear_colour = c;
      else if (*s.clear_colour != c) s.clear_colours_agree = false;
    }
  }
  return s;
}

// No opaque pixel has the transparent pixels' colour.
template <class T>
bool key_unused(const std::vector<T>& px, uint32_t full, const std::array<uint32_t, 3>& key) {
  for (size_t i = 0; i < px.size(); i += 4)
    if (px[i + 3] == full && px[i] == key[0] && px[i + 1] == key[1] && px[i + 2] == key[2])
      return false;
  return true;
}

struct ColourUse {
  uint32_t first = 0;  // rank of its first appearance
  uint64_t count = 0;
};

// Distinct 8-bit RGBA colours with their first appearance and count; none past 256.
std::optional<std::unordered_map<uint32_t, ColourUse>> colours(const RgbaImage& image) {
  std::unordered_map<uint32_t, ColourUse> seen;
  auto add = [&](uint32_t k) {
    auto [it, fresh] = seen.try_emplace(k, ColourUse{uint32_t(seen.size()), 0});
    ++it->second.count;
    return seen.size() <= 256;
  };
  if (const Bits8* p = image.bits8()) {
    for (size_t i = 0; i < p->size(); i += 4)
      if (!add(uint32_t((*p)[i]) | uint32_t((*p)[i + 1]) << 8 | uint32_t((*p)[i + 2]) << 16 |
               uint32_t((*p)[i + 3]) << 24))
        return std::nullopt;
  } else {
    const Bits16& q = *image.bits16();
    for (size_t i = 0; i < q.size(); i += 4)
      if (!add(uint32_t(q[i] / 257) | uint32_t(q[i + 1] / 257) << 8 |
               uint32_t(q[i + 2] / 257) << 16 | uint32_t(q[i + 3] / 257) << 24))
        return std::nullopt;
  }
  return seen;
}

// The smallest grey depth holding every (8-bit) grey value exactly.
uint8_t grey_depth(const RgbaImage& image) {
  bool used[256] = {};
  if (const Bits8* p = image.bits8())
    for (size_t i = 0; i < p->size(); i += 4) used[(*p)[i]] = true;
  else
    for (size_t i = 0; i < image.bits16()->size(); i += 4) used[(*image.bits16())[i] / 257] = true;
  for (uint8_t d : {1, 2, 4}) {
    const int step = 255 / ((1 << d) - 1);
    bool fits = true;
    for (int v = 0; v < 256 && fits; ++v) fits = !used[v] || v % step == 0;
    if (fits) return d;
  }
  return 8;
}

bool has_chunk(const PngLayout& layout, std::string_view type) {
  return std::any_of(layout.chunks.begin(), layout.chunks.end(),
                     [&](const PngChunk& c) { return c.type == type; });
}

}  // namespace

PixelFormat reduced_format(const PngLayout& layout, PaletteOrder order) {
  if (has_chunk(layout, "bKGD") || has_chunk(layout, "sBIT") || has_chunk(layout, "hIST"))
    return layout.format;
  const bool icc = has_chunk(layout, "iCCP");
  const bool allow_grey = !icc || layout.format.grey();
  const bool allow_colour = !icc || !layout.format.grey();

  const RgbaImage& image = layout.pixels;
  const bool sixteen = image.sixteen_bit();
  const uint32_t full = sixteen ? 65535 : 255;
  Scan s = sixteen ? scan(*image.bits16(), full) : scan(*image.bits8(), full);
  if (!sixteen) s.to8 = true;
  const bool grey = s.grey && allow_grey;
  if (!grey && !allow_colour) return layout.format;

  PixelFormat base;
  base.depth = sixteen && !s.to8 ? 16 : 8;
  bool keyed = false;
  if (!s.opaque && s.binary_alpha && s.clear_colour && s.clear_colours_agree) {
    const auto& k = *s.clear_colour;
    keyed = (!grey || (k[0] == k[1] && k[1] == k[2])) &&
            (sixteen ? key_unused(*image.bits16(), full, k) : key_unused(*image.bits8(), full, k));
  }
  if (s.opaque || keyed)
    base.colour = grey ? kGrey : kRgb;
  else
    base.colour = grey ? kGreyAlpha : kRgba;
  if (base.colour == kGrey && base.depth == 8) base.depth = grey_depth(image);
  if (keyed) {
    const auto& k = *s.clear_colour;
    auto at_depth = [&](uint32_t v) -> uint16_t {
      if (base.depth == 16) return uint16_t(v);
      const uint32_t v8 = sixteen ? v / 257 : v;
      return uint16_t(base.depth < 8 ? v8 * ((1u << base.depth) - 1) / 255 : v8);
    };
    base.key = std::array<uint16_t, 3>{at_depth(k[0]), at_depth(k[1]), at_depth(k[2])};
  }
  const int base_bits = base.channels() * base.depth;

  if (allow_colour && base.depth <= 8 && base_bits > 1) {
    if (auto counts = colours(image)) {
      const size_t n = counts->size();
      const uint8_t depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      if (depth < base_bits) {
        std::vector<std::pair<uint32_t, ColourUse>> entries(counts->begin(), counts->end());
        std::sort(entries.begin(), entries.end(), [order](const auto& a, const auto& b) {
          const bool ta = (a.first >> 24) != 255, tb = (b.first >> 24) != 255;
          if (ta != tb) return ta;
          if (order == PaletteOrder::first_seen) return a.second.first < b.second.first;
          if (a.second.count != b.second.count) return a.second.count > b.second.count;
          return a.first < b.first;
        });
        PixelFormat pal;
        pal.colour = kPalette;
        pal.depth = depth;
        for (const auto& [k, use] : entries)
          pal.palette.push_back({uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24)});
        return pal;
      }
    }
  }
  return base;
}

}  // namespace qm::pngopt
