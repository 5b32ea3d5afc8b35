/*
 * Turns PNG bytes into unfiltered packed rows and re-packs those rows in other pixel formats.
 * Reading checks the chunks and header first, then bounds the inflated size, and only then
 * inflates. A plain image becomes rows as the data arrives, while an interlaced one is expanded to
 * RGBA on a canvas and packed again as a single pass. RGBA samples are the common ground between
 * formats: expand_pixel goes from a stored format to RGBA, pack_row goes back, and the two scale
 * samples as exact inverses. Palette indices are checked while reading, so the later steps look
 * them up unchecked.
 */
#include "engine/image/png/optimiser/png_layout.h"

#include <memory>
#include <unordered_map>

#include "platform/deflate.h"

namespace qm::pngopt {

namespace {

CoreError layout_error(std::string_view what) {
  return core_error(ErrorCode::engine_failed, "png data: " + std::string(what));
}

// Big-endian. Each char goes through uint8_t first, since a signed char of 0x80 or more would
// spread its sign over the higher bits. The caller makes sure four bytes exist at `at`.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

uint16_t be16(std::string_view s, size_t at) {
  return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// Refusing unknown colour types here matters to the rest of the code: channels() and the switches
// over colour treat whatever they do not name as RGBA.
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

// The order of the comparisons is part of the format: ties go to left, then up, then upper left.
// With a = 10, b = 20, c = 15, p is 15 and the distances are 5, 5 and 0, so c is the prediction.
int paeth_predictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Sample `i` of a row at `depth` bits.
uint16_t sample_at(const uint8_t* row, uint64_t i, int depth) {
  switch (depth) {
    case 16: return uint16_t((row[2 * i] << 8) | row[2 * i + 1]);
    case 8: return row[i];
    default: {
      const uint64_t bit = i * depth;
      // Samples fill a byte from its high bits down. At depth 2, sample 5 starts at bit 10, so it
      // is in byte 1 with a shift of 8 - 2 - 2 = 4.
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

// The product is taken in 64 bits, so a wide 16-bit RGBA row does not overflow. Rows end on a
// whole byte: 9 pixels at 1 bit take (9 + 7) / 8 = 2 bytes.
uint64_t row_bytes(const PixelFormat& f, uint32_t width) {
  return (uint64_t{width} * f.channels() * f.depth + 7) / 8;
}

// Formats under a byte per pixel filter against the previous byte: 1-bit grey gives 1 / 8 = 0,
// raised to 1, while 16-bit RGB gives 6.
int filter_distance(const PixelFormat& f) { return std::max(1, f.channels() * f.depth / 8); }

std::vector<Pass> image_passes(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return {Pass{0, 0, 1, 1, width, height}};
  // Each entry is x0, y0, dx, dy, in the order the passes are stored in the file.
  static constexpr uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::vector<Pass> passes;
  for (const auto& a : kAdam7) {
    // Counts the columns x0, x0 + dx and so on that lie inside the width, rounding up. For x0 = 4
    // and dx = 8, a width of 5 gives (1 + 7) / 8 = 1. The comparison comes first because width -
    // x0 would wrap round for narrower images.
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
  // The compression and filter methods, for both of which PNG defines only 0; read_png_layout
  // refuses other values.
  d.push_back(0);
  d.push_back(0);
  d.push_back(char(interlaced ? 1 : 0));
  return d;
}

namespace {

// A pixel of a row at the format's samples, as RGBA at the row's sample size; false for a palette
// index past the palette.
template <class T>
bool expand_pixel(const uint8_t* row, uint32_t x, const PixelFormat& f, T* rgba) {
  const int n = f.channels();
  const int maxv = (1 << f.depth) - 1;
  const uint32_t full = f.depth == 16 ? 65535 : 255;
  uint16_t s[4] = {0, 0, 0, 0};
  for (int c = 0; c < n; ++c) s[c] = sample_at(row, uint64_t{x} * n + c, f.depth);
  switch (f.colour) {
    case kGrey: {
      // Stretches short samples to 0 to 255. The division is exact because 255 is a multiple of 1,
      // 3 and 15: at depth 2, sample 2 becomes 2 * 255 / 3 = 170.
      const uint32_t g = f.depth < 8 ? s[0] * 255u / maxv : s[0];
      rgba[0] = rgba[1] = rgba[2] = T(g);
      // The key is compared with the stored sample, not the stretched one, because the key is held
      // at the image's own bit depth.
      rgba[3] = T(f.key && (*f.key)[0] == s[0] ? 0 : full);
      return true;
    }
    case kGreyAlpha: rgba[0] = rgba[1] = rgba[2] = T(s[0]); rgba[3] = T(s[1]); return true;
    case kRgb:
      rgba[0] = T(s[0]); rgba[1] = T(s[1]); rgba[2] = T(s[2]);
      rgba[3] = T(f.key && (*f.key)[0] == s[0] && (*f.key)[1] == s[1] && (*f.key)[2] == s[2] ? 0 : full);
      return true;
    case kPalette: {
      // On failure `rgba` is left unwritten, so a caller that reads it must either check the
      // result or know that the indices fit.
      if (s[0] >= f.palette.size()) return false;
      const auto& e = f.palette[s[0]];
      rgba[0] = T(e[0]); rgba[1] = T(e[1]); rgba[2] = T(e[2]); rgba[3] = T(e[3]);
      return true;
    }
    default: rgba[0] = T(s[0]); rgba[1] = T(s[1]); rgba[2] = T(s[2]); rgba[3] = T(s[3]); return true;
  }
}

// Every palette index of a row lies in the palette.
bool indices_fit(const uint8_t* row, uint32_t width, const PixelFormat& f) {
  // Checked once while reading, which lets expand_row ignore expand_pixel's result. Padding bits
  // after the last pixel are not looked at.
  if (f.colour != kPalette) return true;
  for (uint32_t x = 0; x < width; ++x)
    if (sample_at(row, x, f.depth) >= f.palette.size()) return false;
  return true;
}

// Unfilters one row in place against the row above (none for the first).
bool unfilter_row(uint8_t* px, uint8_t type, const uint8_t* prev, uint64_t stride, int bpp) {
  // Works from left to right because the left neighbour must already be unfiltered when it is
  // added; `prev` must be a finished row for the same reason. Sums wrap modulo 256, as the filters
  // require. An unknown type leaves the row as it was and returns false.
  switch (type) {
    case 0: return true;
    case 1:
      // The first pixel has no left neighbour, which counts as zero, so its bytes stay as they
      // are.
      for (uint64_t i = bpp; i < stride; ++i) px[i] = uint8_t(px[i] + px[i - bpp]);
      return true;
    case 2:
      if (prev)
        for (uint64_t i = 0; i < stride; ++i) px[i] = uint8_t(px[i] + prev[i]);
      return true;
    case 3:
      for (uint64_t i = 0; i < stride; ++i) {
        const int left = i >= uint64_t(bpp) ? px[i - bpp] : 0;
        const int up = prev ? prev[i] : 0;
        // The neighbours are added as ints, so the average keeps its ninth bit: 255 and 255
        // average to 255, not 127.
        px[i] = uint8_t(px[i] + ((left + up) >> 1));
      }
      return true;
    case 4:
      for (uint64_t i = 0; i < stride; ++i) {
        const int left = i >= uint64_t(bpp) ? px[i - bpp] : 0;
        const int up = prev ? prev[i] : 0;
        const int ul = prev && i >= uint64_t(bpp) ? prev[i - bpp] : 0;
        px[i] = uint8_t(px[i] + paeth_predictor(left, up, ul));
      }
      return true;
    default: return false;
  }
}

// Rows of one pass of `rgba`, packed in `f`.
template <class T>
void pack_row(const T* rgba, uint32_t width, bool from16, const PixelFormat& f,
              const std::unordered_map<uint32_t, uint8_t>& index, uint8_t* row) {
  // Undoes expand_pixel's stretching and converts between sample sizes. 8 to 16 bits multiplies by
  // 257 (0xAB becomes 0xABAB), and dividing by 257 goes back. At depth 2, 170 becomes 170 * 3 /
  // 255 = 2. Values the target cannot hold are rounded down without notice, so the caller must
  // pick a format that fits.
  auto narrow = [&](uint32_t v) -> uint32_t {
    if (f.depth == 16) return from16 ? v : v * 257;
    const uint32_t v8 = from16 ? v / 257 : v;
    if (f.depth < 8) return v8 * ((1u << f.depth) - 1) / 255;
    return v8;
  };
  const int n = f.channels();
  uint32_t last_key = 0, last_index = 0;  // runs of one colour look the palette up once
  // Needed because the initial key of 0 is also a real colour, fully transparent black, which
  // would otherwise take index 0 without a lookup.
  bool have_last = false;
  for (uint32_t x = 0; x < width; ++x) {
    const T* p = rgba + size_t{x} * 4;
    uint32_t s[4];
    switch (f.colour) {
      case kGrey: s[0] = narrow(p[0]); break;
      case kGreyAlpha: s[0] = narrow(p[0]); s[1] = narrow(p[3]); break;
      case kRgb: for (int c = 0; c < 3; ++c) s[c] = narrow(p[c]); break;
      case kPalette: {
        uint32_t k = 0;
        // Red goes in the lowest byte and alpha in the highest; palette_index builds its keys in
        // the same order and the two must stay alike.
        for (int c = 0; c < 4; ++c) k |= (from16 ? uint32_t(p[c]) / 257 : uint32_t(p[c])) << (8 * c);
        if (!have_last || k != last_key) {
          auto it = index.find(k);
          // A colour missing from the palette silently becomes entry 0, so the format's palette
          // must hold every colour of the image.
          last_index = it == index.end() ? 0 : it->second;
          last_key = k;
          have_last = true;
        }
        s[0] = last_index;
        break;
      }
      default: for (int c = 0; c < 4; ++c) s[c] = narrow(p[c]); break;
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
        // Bits are ORed in, so the row must start zeroed and the sample must fit the depth, or
        // neighbours get mixed. At depth 4, pixel 1 of a grey row starts at bit 4 and shifts by 0,
        // into the low half of byte 0.
        row[bit / 8] |= uint8_t(s[c] << (8 - f.depth - bit % 8));
      }
    }
  }
}

// Maps each packed RGBA colour to its palette index. Walking backwards lets the lowest index
// overwrite later duplicates, so equal colours share one index. Formats without a palette get an
// empty map.
std::unordered_map<uint32_t, uint8_t> palette_index(const PixelFormat& f) {
  std::unordered_map<uint32_t, uint8_t> index;
  if (f.colour == kPalette)
    for (size_t i = f.palette.size(); i-- > 0;) {
      const auto& e = f.palette[i];
      index[uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24] = uint8_t(i);
    }
  return index;
}

}  // namespace

// Resizes and fills just the buffer that matches the depth; the other keeps what it held. Callers
// can pass the same buffers for row after row, since each sample is written again.
void expand_row(const PngLayout& layout, uint32_t y, Bits8& out8, Bits16& out16) {
  const auto* row = reinterpret_cast<const uint8_t*>(layout.rows[y].data());
  const size_t n = size_t{layout.width} * 4;
  const PixelFormat& f = layout.format;
  // RGB and RGBA without a colour key: the samples as they are, opaque alpha added.
  if ((f.colour == kRgba || f.colour == kRgb) && !f.key) {
    const int c = f.colour == kRgba ? 4 : 3;
    if (f.depth == 16) {
      out16.resize(n);
      for (size_t x = 0, i = 0; x < layout.width; ++x, i += c) {
        for (int k = 0; k < c; ++k) out16[x * 4 + k] = uint16_t(row[2 * (i + k)] << 8 | row[2 * (i + k) + 1]);
        if (c == 3) out16[x * 4 + 3] = 65535;
      }
    } else {
      out8.resize(n);
      for (size_t x = 0, i = 0; x < layout.width; ++x, i += c) {
        for (int k = 0; k < c; ++k) out8[x * 4 + k] = row[i + k];
        if (c == 3) out8[x * 4 + 3] = 255;
      }
    }
    return;
  }
  if (layout.format.depth == 16) {
    out16.resize(n);
    // The result can be ignored: reading has already refused indices past the palette.
    for (uint32_t x = 0; x < layout.width; ++x) expand_pixel(row, x, layout.format, &out16[size_t{x} * 4]);
  } else {
    out8.resize(n);
    for (uint32_t x = 0; x < layout.width; ++x) expand_pixel(row, x, layout.format, &out8[size_t{x} * 4]);
  }
}

RgbaImage layout_pixels(const PngLayout& layout) {
  RgbaImage image;
  image.width = layout.width;
  image.height = layout.height;
  image.grey = layout.format.grey();
  Bits8 all8, row8;
  Bits16 all16, row16;
  for (uint32_t y = 0; y < layout.height; ++y) {
    // The row buffers are reused, and the layout's depth decides which of the two holds this row.
    expand_row(layout, y, row8, row16);
    if (layout.format.depth == 16) all16.insert(all16.end(), row16.begin(), row16.end());
    else all8.insert(all8.end(), row8.begin(), row8.end());
  }
  if (layout.format.depth == 16) image.pixels = std::move(all16); else image.pixels = std::move(all8);
  return image;
}

Expected<PngLayout> read_png_layout(std::string_view png, const std::atomic<bool>* stop) {
  auto chunks = read_png_chunks(png);
  // The exact header length is what makes the fixed offsets up to h[12] below valid.
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR" || (*chunks)[0].data.size() != 13)
    return layout_error("no PNG header");
  if (chunks->back().type != "IEND") return layout_error("the file is cut short");
  PngLayout out;
  const std::string& h = (*chunks)[0].data;
  out.width = be32(h, 0);
  out.height = be32(h, 4);
  out.format.depth = uint8_t(h[8]);
  out.format.colour = uint8_t(h[9]);
  // PNG limits each side to 2^31 - 1.
  if (out.width > 0x7FFFFFFFu || out.height > 0x7FFFFFFFu) return layout_error("bad size");
  QM_TRY(check_dimensions(out.width, out.height));
  if (!valid_depth(out.format.colour, out.format.depth) || h[10] != 0 || h[11] != 0 ||
      uint8_t(h[12]) > 1)
    return layout_error("bad header fields");
  out.interlaced = h[12] == 1;
  PixelFormat& f = out.format;

  std::string idat;
  // Points into `chunks`, which must therefore stay put until the transparency has been applied.
  const std::string* trns = nullptr;
  // The first PLTE and the first tRNS count and later ones are ignored. All IDAT data is joined,
  // since the zlib stream may be cut between chunks at any byte.
  for (const PngChunk& c : *chunks) {
    if (c.type == "PLTE" && f.palette.empty()) {
      // Three bytes an entry and at most 256 entries, which keeps each index within a byte.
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
      // Transparency may cover fewer entries than the palette has; the rest keep the opaque 255
      // they were given above.
      if (trns->size() > f.palette.size()) return layout_error("bad transparency");
      for (size_t i = 0; i < trns->size(); ++i) f.palette[i][3] = uint8_t((*trns)[i]);
    }
  } else {
    // Formats are also compared with their palettes, so a leftover one would make equal formats
    // look different.
    f.palette.clear();  // a suggested palette of a true-colour image is just a chunk
    if (trns && f.colour == kGrey && trns->size() == 2) f.key = std::array<uint16_t, 3>{be16(*trns, 0), 0, 0};
    if (trns && f.colour == kRgb && trns->size() == 6)
      f.key = std::array<uint16_t, 3>{be16(*trns, 0), be16(*trns, 2), be16(*trns, 4)};
    // A tRNS of the wrong length has set no key above, and that is how it is caught here.
    // Grey-alpha and RGBA images ignore the chunk.
    if (trns && !f.key && (f.colour == kGrey || f.colour == kRgb)) return layout_error("bad transparency");
  }
  if (idat.empty()) return layout_error("no image data");

  const auto passes = image_passes(out.width, out.height, out.interlaced);
  // Each row adds one byte for its filter type, and empty passes have no rows at all. A plain 10
  // by 10 image in 8-bit RGB needs 10 * (1 + 30) = 310 bytes.
  uint64_t raw_size = 0;
  for (const Pass& p : passes)
    if (p.width && p.height) raw_size += uint64_t{p.height} * (1 + row_bytes(f, p.width));
  // Deflate expands at most about 1032 times: larger claims cannot be met by these bytes.
  if (raw_size > uint64_t{idat.size()} * 1100 + 1024) return layout_error("too little image data");
  const int bpp = filter_distance(f);
  const uint64_t stride = row_bytes(f, out.width);
  auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };

  if (!out.interlaced) {
    // Row by row as the data inflates: each row unfiltered against the one above, nothing held
    // but the rows.
    out.rows.reserve(out.height);
    // The row being filled: its filter type, then its bytes; `filled` counts both.
    uint8_t type = 0;
    // A piece can end anywhere within a row, so this state lives outside the callback and carries
    // over to the next piece.
    std::string px;
    size_t filled = 0;
    bool bad_filter = false, bad_index = false;
    const PipedInflate piped = zlib_inflate_pieces(idat, raw_size, [&](std::string_view piece) {
      if (stopped()) return false;
      while (!piece.empty()) {
        if (filled == 0) {
          type = uint8_t(piece.front());
          piece.remove_prefix(1);
          px.reserve(stride);
          filled = 1;
          continue;
        }
        // Takes no more than the current row still needs. `filled` includes the filter byte, so
        // with a stride of 30 and `filled` at 1, up to 30 bytes are taken and the rest of the
        // piece goes to later rows.
        const size_t take = std::min<size_t>(piece.size(), stride + 1 - filled);
        px.append(piece.data(), take);
        piece.remove_prefix(take);
        filled += take;
        if (filled < stride + 1) break;
        auto* data = reinterpret_cast<uint8_t*>(px.data());
        // The row above is the last one stored, already unfiltered; the first row has none.
        const auto* prev = out.rows.empty() ? nullptr : reinterpret_cast<const uint8_t*>(out.rows.back().data());
        if (!unfilter_row(data, type, prev, stride, bpp)) {
          bad_filter = true;
          return false;
        }
        if (!indices_fit(data, out.width, f)) {
          bad_index = true;
          return false;
        }
        out.rows.push_back(std::move(px));
        // A moved-from string has no specified contents, so the next row starts from a fresh one.
        px = std::string();
        filled = 0;
      }
      return true;
    });
    // The callback returns false for bad data as well as for a stop, so these flags are tested
    // before the inflater's own result.
    if (bad_filter) return layout_error("bad filter type");
    if (bad_index) return layout_error("palette index out of range");
    if (piped == PipedInflate::stopped) return core_error(ErrorCode::cancelled, "stopped");
    // Too few rows, too many rows or a row left half filled are all refused.
    if (piped != PipedInflate::ok || out.rows.size() != out.height || filled != 0)
      return layout_error("image data does not inflate");
    out.chunks = std::move(*chunks);
    return out;
  }

  // Adam7: the passes unfiltered whole, their pixels placed on the canvas, then packed as rows.
  Inflated raw = inflate_exact(idat, DeflateWrapper::zlib, raw_size);
  if (raw.status == Inflated::Status::no_memory) return layout_error("out of memory");
  if (!raw.ok()) return layout_error("image data does not inflate");
  const bool sixteen = f.depth == 16;
  Bits8 px8;
  Bits16 px16;
  const uint64_t samples = uint64_t{out.width} * out.height * 4;
  if (sixteen) px16.assign(samples, 0); else px8.assign(samples, 0);
  uint8_t* at = reinterpret_cast<uint8_t*>(raw.bytes.data());
  for (const Pass& p : passes) {
    if (!p.width || !p.height) continue;
    const uint64_t pass_stride = row_bytes(f, p.width);
    // Each pass is filtered as an image of its own, so its first row has no row above it.
    const uint8_t* prev = nullptr;
    for (uint32_t y = 0; y < p.height; ++y) {
      if (stopped()) return core_error(ErrorCode::cancelled, "stopped");
      // Rows lie end to end in the inflated bytes, each with its filter byte in front.
      uint8_t* line = at + y * (pass_stride + 1);
      if (!unfilter_row(line + 1, line[0], prev, pass_stride, bpp)) return layout_error("bad filter type");
      prev = line + 1;
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint64_t o = (uint64_t{p.y0 + y * p.dy} * out.width + p.x0 + x * p.dx) * 4;
        const bool fits = sixteen ? expand_pixel(line + 1, x, f, &px16[o]) : expand_pixel(line + 1, x, f, &px8[o]);
        if (!fits) return layout_error("palette index out of range");
      }
    }
    at += p.height * (pass_stride + 1);
  }
  // The inflated bytes are dropped before packing, so they are not held alongside the canvas and
  // the new rows.
  raw = Inflated{};
  RgbaImage image;
  image.width = out.width;
  image.height = out.height;
  image.grey = f.grey();
  if (sixteen) image.pixels = std::move(px16); else image.pixels = std::move(px8);
  // Packed in the source's own format as one pass. Where the palette repeats a colour, indices
  // come back as the first such entry, so they may differ from the file's while the colours do
  // not.
  auto packed = pack_rows(image, f, false);
  out.rows = std::move(packed.front());
  out.chunks = std::move(*chunks);
  return out;
}

std::vector<std::vector<std::string>> pack_rows(const RgbaImage& image, const PixelFormat& f,
                                                bool interlaced) {
  const Bits8* p8 = image.bits8();
  const Bits16* p16 = image.bits16();
  const auto index = palette_index(f);
  std::vector<std::vector<std::string>> out;
  std::vector<uint8_t> line8;
  std::vector<uint16_t> line16;
  for (const Pass& p : image_passes(image.width, image.height, interlaced)) {
    // Empty passes get no entry, so a position in the result is not always the pass number.
    if (!p.width || !p.height) continue;
    // Zero filled because pack_row ORs short samples into place.
    std::vector<std::string> rows(p.height, std::string(row_bytes(f, p.width), '\0'));
    for (uint32_t y = 0; y < p.height; ++y) {
      auto* row = reinterpret_cast<uint8_t*>(rows[y].data());
      // The pass's pixels of this line, gathered.
      const uint64_t line = uint64_t{p.y0 + y * p.dy} * image.width;
      if (p8) {
        line8.resize(size_t{p.width} * 4);
        for (uint32_t x = 0; x < p.width; ++x)
          for (int c = 0; c < 4; ++c) line8[size_t{x} * 4 + c] = (*p8)[(line + p.x0 + x * p.dx) * 4 + c];
        pack_row(line8.data(), p.width, false, f, index, row);
      } else {
        line16.resize(size_t{p.width} * 4);
        for (uint32_t x = 0; x < p.width; ++x)
          for (int c = 0; c < 4; ++c) line16[size_t{x} * 4 + c] = (*p16)[(line + p.x0 + x * p.dx) * 4 + c];
        pack_row(line16.data(), p.width, true, f, index, row);
      }
    }
    out.push_back(std::move(rows));
  }
  return out;
}

std::vector<std::vector<std::string>> pack_rows(const PngLayout& layout, const PixelFormat& f,
                                                const std::atomic<bool>* stop) {
  std::vector<std::vector<std::string>> out(1);
  // With equal formats the rows are copied as they are, with no decoding.
  if (f == layout.format) {
    out[0] = layout.rows;
    return out;
  }
  const auto index = palette_index(f);
  const bool from16 = layout.format.depth == 16;
  std::vector<std::string>& rows = out[0];
  rows.reserve(layout.height);
  if (layout.format.colour == kPalette && f.colour == kPalette) {
    // Index to index, through a table of the source's entries.
    std::array<uint8_t, 256> to{};
    for (size_t i = 0; i < layout.format.palette.size(); ++i) {
      const auto& e = layout.format.palette[i];
      auto it = index.find(uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24);
      // As in pack_row, a colour the new palette lacks falls to entry 0.
      to[i] = it == index.end() ? 0 : it->second;
    }
    for (uint32_t y = 0; y < layout.height; ++y) {
      // A stop returns an empty outer vector and drops the rows made so far, so callers must check
      // before taking the first pass.
      if (stop && stop->load(std::memory_order_relaxed)) return {};
      const auto* src = reinterpret_cast<const uint8_t*>(layout.rows[y].data());
      std::string row(row_bytes(f, layout.width), '\0');
      auto* data = reinterpret_cast<uint8_t*>(row.data());
      for (uint32_t x = 0; x < layout.width; ++x) {
        const uint32_t v = to[sample_at(src, x, layout.format.depth)];
        if (f.depth == 8) {
          data[x] = uint8_t(v);
        } else {
          const uint64_t bit = uint64_t{x} * f.depth;
          // At depth 2, index 3 for pixel 5 starts at bit 10 and is shifted by 4, adding 48 to
          // byte 1.
          data[bit / 8] |= uint8_t(v << (8 - f.depth - bit % 8));
        }
      }
      rows.push_back(std::move(row));
    }
    return out;
  }
  Bits8 line8;
  Bits16 line16;
  for (uint32_t y = 0; y < layout.height; ++y) {
    if (stop && stop->load(std::memory_order_relaxed)) return {};
    expand_row(layout, y, line8, line16);
    std::string row(row_bytes(f, layout.width), '\0');
    auto* data = reinterpret_cast<uint8_t*>(row.data());
    // The source's depth, not the target's, decides which buffer expand_row has just filled.
    if (from16) pack_row(line16.data(), layout.width, true, f, index, data);
    else pack_row(line8.data(), layout.width, false, f, index, data);
    rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace qm::pngopt
