#include "engine/image/png/optimiser/png_layout.h"

#include <memory>
#include <unordered_map>

#include "platform/deflate.h"

namespace qm::pngopt {

namespace {

CoreError layout_error(std::string_view what) {
  return core_error(ErrorCode::engine_failed, "png data: " + std::string(what));
}

uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

uint16_t be16(std::string_view s, size_t at) {
  return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

bool valid_depth(uint8_t colour, uint8_t depth) {
  switch (colour) {
    case kGrey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba: return depth == 8 || depth == 16;
    default: return false;
  }
}

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the filters of one pass in place; `data` holds height × (1 + stride) bytes.
bool unfilter(uint8_t* data, uint32_t height, uint64_t stride, int bpp) {
  const uint8_t* prev = nullptr;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = data + y * (stride + 1);
    const uint8_t type = row[0];
    uint8_t* px = row + 1;
    switch (type) {
      case 0: break;
      case 1:
        for (uint64_t i = bpp; i < stride; ++i) px[i] = uint8_t(px[i] + px[i - bpp]);
        break;
      case 2:
        if (prev)
          for (uint64_t i = 0; i < stride; ++i) px[i] = uint8_t(px[i] + prev[i]);
        break;
      case 3:
        for (uint64_t i = 0; i < stride; ++i) {
          const int left = i >= uint64_t(bpp) ? px[i - bpp] : 0;
          const int up = prev ? prev[i] : 0;
          px[i] = uint8_t(px[i] + ((left + up) >> 1));
        }
        break;
      case 4:
        for (uint64_t i = 0; i < stride; ++i) {
          const int left = i >= uint64_t(bpp) ? px[i - bpp] : 0;
          const int up = prev ? prev[i] : 0;
          const int ul = prev && i >= uint64_t(bpp) ? prev[i - bpp] : 0;
          px[i] = uint8_t(px[i] + paeth(left, up, ul));
        }
        break;
      default: return false;
    }
    prev = px;
  }
  return true;
}

// Sample `i` of a row at `depth` bits.
uint16_t sample_at(const uint8_t* row, uint64_t i, int depth) {
  switch (depth) {
    case 16: return uint16_t((row[2 * i] << 8) | row[2 * i + 1]);
    case 8: return row[i];
    default: {
      const uint64_t bit = i * depth;
      const int shift = 8 - depth - int(bit % 8);
      return uint16_t((row[bit / 8] >> shift) & ((1 << depth) - 1));
    }
  }
}

}  // namespace

int PixelFormat::channels() const {
  switch (colour) {
    case kGrey: case kPalette: return 1;
    case kGreyAlpha: return 2;
    case kRgb: return 3;
    default: return 4;
  }
}

uint64_t row_bytes(const PixelFormat& f, uint32_t width) {
  return (uint64_t{width} * f.channels() * f.depth + 7) / 8;
}

int filter_distance(const PixelFormat& f) { return std::max(1, f.channels() * f.depth / 8); }

std::vector<Pass> image_passes(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return {Pass{0, 0, 1, 1, width, height}};
  static constexpr uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::vector<Pass> passes;
  for (const auto& a : kAdam7) {
    const uint32_t w = width > a[0] ? (width - a[0] + a[2] - 1) / a[2] : 0;
    const uint32_t h = height > a[1] ? (height - a[1] + a[3] - 1) / a[3] : 0;
    passes.push_back(Pass{a[0], a[1], a[2], a[3], w, h});
  }
  return passes;
}

std::string ihdr_data(uint32_t width, uint32_t height, const PixelFormat& f, bool interlaced) {
  std::string d;
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) d.push_back(char((v >> s) & 0xFF));
  d.push_back(char(f.depth));
  d.push_back(char(f.colour));
  d.push_back(0);
  d.push_back(0);
  d.push_back(char(interlaced ? 1 : 0));
  return d;
}

Expected<PngLayout> read_png_layout(std::string_view png) {
  auto chunks = read_png_chunks(png);
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR" || (*chunks)[0].data.size() != 13)
    return layout_error("no PNG header");
  if (chunks->back().type != "IEND") return layout_error("the file is cut short");
  PngLayout out;
  const std::string& h = (*chunks)[0].data;
  out.width = be32(h, 0);
  out.height = be32(h, 4);
  out.format.depth = uint8_t(h[8]);
  out.format.colour = uint8_t(h[9]);
  if (out.width > 0x7FFFFFFFu || out.height > 0x7FFFFFFFu) return layout_error("bad size");
  QM_TRY(check_dimensions(out.width, out.height));
  if (!valid_depth(out.format.colour, out.format.depth) || h[10] != 0 || h[11] != 0 ||
      uint8_t(h[12]) > 1)
    return layout_error("bad header fields");
  out.interlaced = h[12] == 1;
  PixelFormat& f = out.format;

  std::string idat;
  const std::string* trns = nullptr;
  for (const PngChunk& c : *chunks) {
    if (c.type == "PLTE" && f.palette.empty()) {
      if (c.data.empty() || c.data.size() % 3 != 0 || c.data.size() > 768)
        return layout_error("bad palette");
      for (size_t i = 0; i < c.data.size(); i += 3)
        f.palette.push_back({uint8_t(c.data[i]), uint8_t(c.data[i + 1]), uint8_t(c.data[i + 2]), 255});
    } else if (c.type == "tRNS" && !trns) {
      trns = &c.data;
    } else if (c.type == "IDAT") {
      idat += c.data;
    }
  }
  if (f.colour == kPalette) {
    if (f.palette.empty()) return layout_error("no palette");
    if (trns) {
      if (trns->size() > f.palette.size()) return layout_error("bad transparency");
      for (size_t i = 0; i < trns->size(); ++i) f.palette[i][3] = uint8_t((*trns)[i]);
    }
  } else {
    f.palette.clear();  // a suggested palette of a true-colour image is just a chunk
    if (trns && f.colour == kGrey && trns->size() == 2) f.key = std::array<uint16_t, 3>{be16(*trns, 0), 0, 0};
    if (trns && f.colour == kRgb && trns->size() == 6)
      f.key = std::array<uint16_t, 3>{be16(*trns, 0), be16(*trns, 2), be16(*trns, 4)};
    if (trns && !f.key && (f.colour == kGrey || f.colour == kRgb)) return layout_error("bad transparency");
  }
  if (idat.empty()) return layout_error("no image data");

  const auto passes = image_passes(out.width, out.height, out.interlaced);
  uint64_t raw_size = 0;
  for (const Pass& p : passes)
    if (p.width && p.height) raw_size += uint64_t{p.height} * (1 + row_bytes(f, p.width));
  // Deflate expands at most about 1032 times: larger claims cannot be met by these bytes.
  if (raw_size > uint64_t{idat.size()} * 1100 + 1024) return layout_error("too little image data");

  Inflated raw = inflate_exact(idat, DeflateWrapper::zlib, raw_size);
  if (raw.status == Inflated::Status::no_memory) return layout_error("out of memory");
  if (!raw.ok()) return layout_error("image data does not inflate");

  const int bpp = filter_distance(f);
  const int n = f.channels();
  const bool sixteen = f.depth == 16;
  Bits8 px8;
  Bits16 px16;
  const uint64_t samples = uint64_t{out.width} * out.height * 4;
  if (sixteen) px16.assign(samples, 0); else px8.assign(samples, 0);
  const int maxv = (1 << f.depth) - 1;
  uint8_t* at = reinterpret_cast<uint8_t*>(raw.bytes.data());
  for (const Pass& p : passes) {
    if (!p.width || !p.height) continue;
    const uint64_t stride = row_bytes(f, p.width);
    if (!unfilter(at, p.height, stride, bpp)) return layout_error("bad filter type");
    for (uint32_t y = 0; y < p.height; ++y) {
      const uint8_t* row = at + y * (stride + 1) + 1;
      for (uint32_t x = 0; x < p.width; ++x) {
        uint16_t s[4] = {0, 0, 0, 0};
        for (int c = 0; c < n; ++c) s[c] = sample_at(row, uint64_t{x} * n + c, f.depth);
        uint32_t rgba[4];
        const uint32_t full = sixteen ? 65535 : 255;
        switch (f.colour) {
          case kGrey: {
            const uint32_t g = f.depth < 8 ? s[0] * 255u / maxv : s[0];
            rgba[0] = rgba[1] = rgba[2] = g;
            rgba[3] = f.key && (*f.key)[0] == s[0] ? 0 : full;
            break;
          }
          case kGreyAlpha: rgba[0] = rgba[1] = rgba[2] = s[0]; rgba[3] = s[1]; break;
          case kRgb:
            rgba[0] = s[0]; rgba[1] = s[1]; rgba[2] = s[2];
            rgba[3] = f.key && (*f.key)[0] == s[0] && (*f.key)[1] == s[1] && (*f.key)[2] == s[2] ? 0 : full;
            break;
          case kPalette: {
            if (s[0] >= f.palette.size()) return layout_error("palette index out of range");
            const auto& e = f.palette[s[0]];
            rgba[0] = e[0]; rgba[1] = e[1]; rgba[2] = e[2]; rgba[3] = e[3];
            break;
          }
          default: rgba[0] = s[0]; rgba[1] = s[1]; rgba[2] = s[2]; rgba[3] = s[3]; break;
        }
        const uint64_t o = (uint64_t{p.y0 + y * p.dy} * out.width + p.x0 + x * p.dx) * 4;
        for (int c = 0; c < 4; ++c) {
          if (sixteen) px16[o + c] = uint16_t(rgba[c]); else px8[o + c] = uint8_t(rgba[c]);
        }
      }
    }
    at += p.height * (stride + 1);
  }
  out.pixels.width = out.width;
  out.pixels.height = out.height;
  out.pixels.grey = f.grey();
  if (sixteen) out.pixels.pixels = std::move(px16); else out.pixels.pixels = std::move(px8);
  out.chunks = std::move(*chunks);
  return out;
}

std::vector<std::vector<std::string>> pack_rows(const RgbaImage& image, const PixelFormat& f,
                                                bool interlaced) {
  const Bits8* p8 = image.bits8();
  const Bits16* p16 = image.bits16();
  auto sample = [&](uint64_t i) -> uint32_t { return p8 ? (*p8)[i] : (*p16)[i]; };
  // Samples of the source kind are written as they are at depth 8 and 16; 16-bit sources go to
  // depth 8 exactly (v / 257); grey depths below 8 take 8-bit values.
  const bool from16 = p16 != nullptr;
  auto narrow = [&](uint32_t v) -> uint32_t {
    if (f.depth == 16) return from16 ? v : v * 257;
    const uint32_t v8 = from16 ? v / 257 : v;
    if (f.depth < 8) return v8 * ((1u << f.depth) - 1) / 255;
    return v8;
  };
  std::unordered_map<uint32_t, uint8_t> index;
  if (f.colour == kPalette)
    for (size_t i = f.palette.size(); i-- > 0;) {
      const auto& e = f.palette[i];
      index[uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24] = uint8_t(i);
    }
  const int n = f.channels();
  std::vector<std::vector<std::string>> out;
  for (const Pass& p : image_passes(image.width, image.height, interlaced)) {
    if (!p.width || !p.height) continue;
    std::vector<std::string> rows(p.height, std::string(row_bytes(f, p.width), '\0'));
    for (uint32_t y = 0; y < p.height; ++y) {
      auto* row = reinterpret_cast<uint8_t*>(rows[y].data());
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint64_t o = (uint64_t{p.y0 + y * p.dy} * image.width + p.x0 + x * p.dx) * 4;
        uint32_t s[4];
        switch (f.colour) {
          case kGrey: s[0] = narrow(sample(o)); break;
          case kGreyAlpha: s[0] = narrow(sample(o)); s[1] = narrow(sample(o + 3)); break;
          case kRgb: for (int c = 0; c < 3; ++c) s[c] = narrow(sample(o + c)); break;
          case kPalette: {
            uint32_t k = 0;
            for (int c = 0; c < 4; ++c) k |= (from16 ? sample(o + c) / 257 : sample(o + c)) << (8 * c);
            auto it = index.find(k);
            s[0] = it == index.end() ? 0 : it->second;
            break;
          }
          default: for (int c = 0; c < 4; ++c) s[c] = narrow(sample(o + c)); break;
        }
        for (int c = 0; c < n; ++c) {
          const uint64_t i = uint64_t{x} * n + c;
          if (f.depth == 16) {
            row[2 * i] = uint8_t(s[c] >> 8);
            row[2 * i + 1] = uint8_t(s[c]);
          } else if (f.depth == 8) {
            row[i] = uint8_t(s[c]);
          } else {
            const uint64_t bit = i * f.depth;
            row[bit / 8] |= uint8_t(s[c] << (8 - f.depth - bit % 8));
          }
        }
      }
    }
    out.push_back(std::move(rows));
  }
  return out;
}

}  // namespace qm::pngopt
