/*
 * Picks the smallest pixel format that still holds every pixel exactly. A first pass over the rows
 * gathers what the samples allow (8 bits, no alpha, grey, a colour key), and from this a
 * direct-colour format is built. Only then are the distinct colours counted, and a palette
 * replaces that format when its indices take fewer bits per pixel. Rows are read as expanded RGBA,
 * except that a palette image's colours are counted straight from its packed indices. Nothing here
 * rewrites pixels: the result is only a format description.
 */
#include "engine/image/png/optimiser/reductions.h"

#include <algorithm>
#include <unordered_map>

namespace qm::pngopt {

namespace {

// Facts that start out true and are only ever cleared, so one offending pixel anywhere in the
// image settles each of them.
struct Scan {
  bool to8 = true;  // every 16-bit sample has equal bytes
  bool opaque = true;
  bool grey = true;
  bool binary_alpha = true;  // every alpha is 0 or full
  std::optional<std::array<uint32_t, 3>> clear_colour;  // the one colour of transparent pixels
  bool clear_colours_agree = true;
};

// Each row of the image as RGBA samples (8- or 16-bit) to `visit(samples, count)`; false as soon
// as `visit` returns false.
template <class Visit>
bool each_row(const PngLayout& layout, Visit&& visit) {
  Bits8 row8;
  Bits16 row16;
  for (uint32_t y = 0; y < layout.height; ++y) {
    expand_row(layout, y, row8, row16);
    const bool more = layout.format.depth == 16 ? visit(row16.data(), row16.size()) : visit(row8.data(), row8.size());
    if (!more) return false;
  }
  return true;
}

// `full` is the opaque alpha at the source's depth, 255 or 65535. A 16-bit sample has equal bytes
// exactly when it is a multiple of 257: 0xABAB is 0xAB * 257, while 0xABAC leaves a remainder of
// 1.
Scan scan(const PngLayout& layout, uint32_t full) {
  Scan s;
  each_row(layout, [&](const auto* px, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
      const uint32_t r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
      if constexpr (sizeof(px[0]) == 2)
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
    return true;
  });
  return s;
}

// No opaque pixel has the transparent pixels' colour.
bool key_unused(const PngLayout& layout, uint32_t full, const std::array<uint32_t, 3>& key) {
  // A colour key makes every pixel of its colour transparent, so a single opaque pixel of that
  // colour rules the key out. The scan stops at the first one.
  return each_row(layout, [&](const auto* px, size_t n) {
    for (size_t i = 0; i < n; i += 4)
      if (px[i + 3] == full && px[i] == key[0] && px[i + 1] == key[1] && px[i + 2] == key[2])
        return false;
    return true;
  });
}

struct ColourUse {
  uint32_t first = 0;  // rank of its first appearance
  uint64_t count = 0;
};

// A palette image's colours from its indices: each entry's count and first place, entries of
// one colour merged (the first place orders them as a first appearance would).
std::unordered_map<uint32_t, ColourUse> palette_entry_colours(const PngLayout& layout) {
  const PixelFormat& f = layout.format;
  std::array<uint64_t, 256> counts{};
  std::array<uint64_t, 256> first;
  first.fill(UINT64_MAX);
  uint64_t at = 0;
  for (const std::string& row : layout.rows) {
    const auto* data = reinterpret_cast<const uint8_t*>(row.data());
    for (uint32_t x = 0; x < layout.width; ++x, ++at) {
      // Indices are packed from the high bits down. At depth 2, x = 5 starts at bit 10: byte 1,
      // shifted right by 8 - 2 - 2 = 4 and masked with 3.
      const uint32_t i = f.depth == 8 ? data[x] : (data[uint64_t{x} * f.depth / 8] >> (8 - f.depth - (uint64_t{x} * f.depth) % 8)) & ((1u << f.depth) - 1);
      if (!counts[i]++) first[i] = at;
    }
  }
  std::vector<std::pair<uint64_t, uint32_t>> used;  // first place, entry
  for (uint32_t i = 0; i < 256; ++i)
    if (counts[i]) used.emplace_back(first[i], i);
  std::sort(used.begin(), used.end());
  std::unordered_map<uint32_t, ColourUse> seen;
  for (const auto& [place, i] : used) {
    const auto& e = f.palette[i];
    // Red sits in the low byte and alpha in the top one; the palette sort and the unpacking in
    // reduced_format rely on this layout.
    const uint32_t k = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    // A second entry of the same colour keeps the earlier rank and only adds its count, so
    // duplicate entries collapse into one.
    auto [it, fresh] = seen.try_emplace(k, ColourUse{uint32_t(seen.size()), 0});
    it->second.count += counts[i];
  }
  return seen;
}

// Distinct 8-bit RGBA colours with their first appearance and count; none past 256.
std::optional<std::unordered_map<uint32_t, ColourUse>> colours(const PngLayout& layout) {
  if (layout.format.colour == kPalette) return palette_entry_colours(layout);
  std::unordered_map<uint32_t, ColourUse> seen;
  // Runs of one colour are common: the last colour's entry is kept at hand.
  uint32_t last_key = 0;
  // The pointer outlives later insertions, because an unordered_map does not move its elements
  // when it rehashes.
  ColourUse* last = nullptr;
  auto add = [&](uint32_t k) {
    if (last && k == last_key) {
      ++last->count;
      return true;
    }
    auto [it, fresh] = seen.try_emplace(k, ColourUse{uint32_t(seen.size()), 0});
    ++it->second.count;
    last_key = k;
    last = &it->second;
    // The 257th distinct colour makes this false, which ends the row walk early.
    return seen.size() <= 256;
  };
  const bool fit = each_row(layout, [&](const auto* px, size_t n) {
    // The division is exact for 16-bit input, since reduced_format only asks for colours once
    // every sample is known to fit 8 bits.
    const uint32_t div = sizeof(px[0]) == 2 ? 257 : 1;
    for (size_t i = 0; i < n; i += 4)
      if (!add(uint32_t(px[i] / div) | uint32_t(px[i + 1] / div) << 8 | uint32_t(px[i + 2] / div) << 16 |
               uint32_t(px[i + 3] / div) << 24))
        return false;
    return true;
  });
  if (!fit) return std::nullopt;
  return seen;
}

// The smallest grey depth holding every (8-bit) grey value exactly.
uint8_t grey_depth(const PngLayout& layout) {
  bool used[256] = {};
  each_row(layout, [&](const auto* px, size_t n) {
    const uint32_t div = sizeof(px[0]) == 2 ? 257 : 1;
    // Red stands for all three channels, as the image is already known to be grey. Transparent
    // pixels count too, so a key's grey value also fits the depth chosen.
    for (size_t i = 0; i < n; i += 4) used[px[i] / div] = true;
    return true;
  });
  // A depth fits when each used value is a multiple of its step: 255, 85 or 17. Values 0, 85 and
  // 170 fail at depth 1 (85 % 255 is not 0) and pass at depth 2.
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

  const bool sixteen = layout.format.depth == 16;
  const uint32_t full = sixteen ? 65535 : 255;
  Scan s = scan(layout, full);
  if (!sixteen) s.to8 = true;
  const bool grey = s.grey && allow_grey;
  if (!grey && !allow_colour) return layout.format;

  PixelFormat base;
  base.depth = sixteen && !s.to8 ? 16 : 8;
  bool keyed = false;
  // One key can replace the alpha channel only if alpha is on or off and all the transparent
  // pixels share one colour; otherwise their hidden colours or partial alpha would be lost.
  if (!s.opaque && s.binary_alpha && s.clear_colour && s.clear_colours_agree) {
    const auto& k = *s.clear_colour;
    keyed = (!grey || (k[0] == k[1] && k[1] == k[2])) &&
            key_unused(layout, full, k);
  }
  if (s.opaque || keyed)
    base.colour = grey ? kGrey : kRgb;
  else
    base.colour = grey ? kGreyAlpha : kRgba;
  if (base.colour == kGrey && base.depth == 8) base.depth = grey_depth(layout);
  if (keyed) {
    const auto& k = *s.clear_colour;
    // The key must be stated in the samples of the format written. A 16-bit 43690 becomes 43690 /
    // 257 = 170, and at grey depth 2 it becomes 170 * 3 / 255 = 2.
    auto at_depth = [&](uint32_t v) -> uint16_t {
      if (base.depth == 16) return uint16_t(v);
      const uint32_t v8 = sixteen ? v / 257 : v;
      return uint16_t(base.depth < 8 ? v8 * ((1u << base.depth) - 1) / 255 : v8);
    };
    base.key = std::array<uint16_t, 3>{at_depth(k[0]), at_depth(k[1]), at_depth(k[2])};
  }
  const int base_bits = base.channels() * base.depth;

  if (allow_colour && base.depth <= 8 && base_bits > 1) {
    if (auto counts = colours(layout)) {
      const size_t n = counts->size();
      const uint8_t depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      // A tie stays with the direct format, which needs no palette stored beside the pixels.
      // Sixteen greys that need 8 bits become 4-bit indices, but sixteen that already fit 4-bit
      // grey remain grey.
      if (depth < base_bits) {
        std::vector<std::pair<uint32_t, ColourUse>> entries(counts->begin(), counts->end());
        // The map's iteration order is unspecified, so the comparison must leave no ties: ranks
        // are unique, and equal counts fall back to the unique colour value.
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
