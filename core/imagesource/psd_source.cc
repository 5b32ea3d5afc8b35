// Photoshop document (PSD and large-document PSB): the fixed 26-byte file header.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

// Version 1 is PSD and 2 is PSB; a file too short to hold the version is refused.
bool sniff_psd(std::string_view b) {
  ByteReader r(b);
  auto version = r.be16(4);
  return has_magic(b, ImageType::psd) && version && (*version == 1 || *version == 2);
}

Expected<SourceInfo> read_psd_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  auto channels = r.be16(12);
  auto height = r.be32(14), width = r.be32(18);
  auto depth = r.be16(22), mode = r.be16(24);
  // The last field ends at byte 26, so passing this test shows the whole fixed header is present.
  // decode_psd_frame dereferences the same fields without testing them and depends on that.
  if (!channels || !height || !width || !depth || !mode)
    return reader_error("psd", "the header is cut short");
  if (*channels < 1 || *channels > 56) return reader_error("psd", "bad channel count");
  if (*depth != 1 && *depth != 8 && *depth != 16 && *depth != 32)
    return reader_error("psd", "bad bit depth");
  QM_TRY(check_frame_size("psd", *width, *height, limits));

  FrameProperties p;
  p.width = *width;
  p.height = *height;
  p.depth = *depth;
  p.is_float = *depth == 32;
  // How many of the channels are colour; the rest count as alpha below. Stays 1 for the
  // single-channel modes.
  unsigned colour_channels = 1;
  switch (*mode) {
    case 0: case 1: case 2: case 8: p.color_model = "Gray"; break;  // bitmap, grey, indexed, duotone
    case 3: colour_channels = 3; p.color_model = "RGB"; break;
    case 4: colour_channels = 4; p.color_model = "CMYK"; break;
    case 9: colour_channels = 3; p.color_model = "Lab"; break;
    case 7: colour_channels = *channels; break;  // multichannel: every channel is colour
    default: return reader_error("psd", "unknown colour mode");
  }
  if (*mode == 2) p.color_model = "RGB";  // indexed pictures are shown through an RGB palette
  // RGB with 4 channels has alpha; CMYK with 4 has none and needs a fifth.
  p.has_alpha = *channels > colour_channels;
  return single_frame(ImageType::psd, std::move(p));
}

}  // namespace qm::imgsrc

namespace qm::imgsrc {

namespace {

// PackBits: a signed count byte n; 0..127 copies n + 1 bytes, -1..-127 repeats one byte 1 - n
// times, -128 is skipped. Fills exactly `out.size()` bytes or fails.
bool unpack_bits(const ByteReader& r, uint64_t at, uint64_t length, std::vector<uint8_t>& out) {
  // For a 6-byte row, FE AA 02 80 00 2A unpacks so: FE is -2 and repeats AA 3 times, then 02
  // copies the 3 bytes 80 00 2A. The loop stops once `out` is full, so leftover packed bytes are
  // ignored.
  size_t o = 0;
  const uint64_t end = at + length;
  while (o < out.size()) {
    if (at >= end) return false;
    auto byte = r.u8(at++);
    if (!byte) return false;
    const auto n = static_cast<int8_t>(*byte);
    if (n >= 0) {
      const size_t count = static_cast<size_t>(n) + 1;
      // Three bounds: room in the row, the packed length from the row table, and the file itself.
      // The last one lets the bytes be dereferenced in the next line.
      if (count > out.size() - o || at + count > end || !r.has(at, count)) return false;
      std::memcpy(out.data() + o, r.bytes(at, count)->data(), count);
      at += count;
      o += count;
    } else if (n != -128) {
      const size_t count = static_cast<size_t>(1 - n);
      auto v = r.u8(at++);
      // `at > end` catches a repeat whose value byte lies beyond this row's packed data.
      if (!v || at > end || count > out.size() - o) return false;
      std::memset(out.data() + o, *v, count);
      o += count;
    }
  }
  return true;
}

}  // namespace

// The merged (composite) picture at the end of the file: planar channels, raw or PackBits.
Expected<DecodedFrame> decode_psd_frame(std::string_view b, size_t index, const FrameProperties& props,
                                  const SourceLimits& limits) {
  if (index != 0) return reader_error("psd", "no such frame");
  ByteReader r(b);
  // These reads are not tested: the header must already have passed read_psd_info.
  const bool large = *r.be16(4) == 2;  // PSB: 64-bit section lengths and row counts
  const uint16_t channels = *r.be16(12), depth = *r.be16(22), mode = *r.be16(24);
  if (depth != 8 && depth != 16) return reader_error("psd", "only 8- and 16-bit pictures are decoded");
  if (mode != 1 && mode != 2 && mode != 3 && mode != 4)
    return reader_error("psd", "this colour mode is not decoded");

  // After the header come three sections, each led by its length: colour data, image resources,
  // layers. They are skipped to reach the merged picture; only the position of the palette is
  // kept.
  uint64_t at = 26;
  auto colour_data = r.be32(at);
  if (!colour_data) return decode_error("psd", "cut short");
  const uint64_t palette_at = at + 4;
  at += 4 + uint64_t{*colour_data};
  auto resources = r.be32(at);
  if (!resources) return decode_error("psd", "cut short");
  at += 4 + uint64_t{*resources};
  // A missing 32-bit length becomes UINT64_MAX, so one test serves both widths. Refusing lengths
  // above the file size also keeps `at` from wrapping when a 64-bit length is added.
  auto layers = large ? r.be64(at) : std::optional<uint64_t>(r.be32(at).value_or(UINT64_MAX));
  if (!layers || *layers == UINT64_MAX || *layers > r.size()) return decode_error("psd", "cut short");
  at += (large ? 8 : 4) + *layers;
  auto compression = r.be16(at);
  if (!compression) return decode_error("psd", "cut short");
  at += 2;

  const unsigned colour_channels = mode == 3 ? 3 : mode == 4 ? 4 : 1;
  // Channels after the first alpha are left out: an RGB file with 6 channels uses min(6, 3 + 1) =
  // 4.
  const unsigned used = std::min<unsigned>(channels, colour_channels + (props.has_alpha ? 1 : 0));
  DecodedFrame frame;
  QM_TRY(prepare_frame("psd", props.width, props.height, depth == 16, limits, frame));
  const uint64_t w = frame.width, h = frame.height, sample = depth / 8;
  const uint64_t plane_bytes = w * h * sample;
  // The planes are held alongside the interleaved frame, so they get their own test before being
  // allocated.
  if (plane_bytes * used > limits.max_memory) return reader_error("psd", "the picture needs more memory than the limit");
  std::vector<std::vector<uint8_t>> planes(used, std::vector<uint8_t>(plane_bytes));

  if (*compression == 0) {
    for (unsigned c = 0; c < used; ++c) {
      // Raw planes lie back to back, so channel c starts c whole planes in.
      auto data = r.bytes(at + c * plane_bytes, plane_bytes);
      if (!data) return decode_error("psd", "the pixel data is cut short");
      std::memcpy(planes[c].data(), data->data(), plane_bytes);
    }
  } else if (*compression == 1) {
    // Byte counts of every row of every channel, then the packed rows in that order.
    const uint64_t count_size = large ? 4 : 2;
    // Counts all channels of the file, not just the used ones, since the packed rows start after
    // the full table: 4 channels of 100 rows in a PSD take 400 × 2 = 800 bytes.
    const uint64_t rows = uint64_t{channels} * h;
    if (!r.has(at, rows * count_size)) return decode_error("psd", "the row table is cut short");
    uint64_t data = at + rows * count_size;
    std::vector<uint8_t> row(w * sample);
    for (unsigned c = 0; c < used; ++c) {
      for (uint64_t y = 0; y < h; ++y) {
        if (is_cancelled(limits)) return cancelled_error();
        const uint64_t entry = at + (c * h + y) * count_size;
        // The table was checked as a whole above, so the entry can be dereferenced.
        const uint64_t length = large ? *r.be32(entry) : *r.be16(entry);
        if (!unpack_bits(r, data, length, row)) return decode_error("psd", "broken packed row");
        std::memcpy(planes[c].data() + y * row.size(), row.data(), row.size());
        // Advances by the table's length, not by what unpack_bits consumed, so padding in one row
        // does not shift the next.
        data += length;
      }
    }
  } else {
    return reader_error("psd", "zip-compressed pictures are not decoded");
  }

  // 16-bit samples are big-endian: bytes 12 34 give 0x1234.
  auto sample_at = [&](unsigned c, uint64_t i) -> uint32_t {
    return sample == 1 ? planes[c][i] : (uint32_t{planes[c][2 * i]} << 8) | planes[c][2 * i + 1];
  };
  // The largest sample value, also used as opaque alpha when the file has none.
  const uint32_t full = sample == 1 ? 255 : 65535;
  for (uint64_t i = 0; i < w * h; ++i) {
    uint32_t rgba[4] = {0, 0, 0, full};
    if (mode == 3) {
      rgba[0] = sample_at(0, i), rgba[1] = sample_at(1, i), rgba[2] = sample_at(2, i);
    } else if (mode == 4) {  // stored as 255 = no ink
      const uint32_t k = sample_at(3, i);
      // Multiplies each ink by black and rounds: 200 and 128 at 8 bits give (25600 + 127) / 255 =
      // 100. At 16 bits the largest sum, 65535 × 65535 + 32767, still fits in 32 bits.
      for (int c = 0; c < 3; ++c) rgba[c] = (sample_at(c, i) * k + full / 2) / full;
    } else if (mode == 2) {  // indexed: 256 reds, 256 greens, 256 blues
      const uint32_t v = sample_at(0, i);
      // For index 10 the red is at palette offset 10, green at 266 and blue at 522; an entry
      // beyond the end of the file reads as 0.
      for (int c = 0; c < 3; ++c) rgba[c] = r.u8(palette_at + c * 256 + v).value_or(0);
    } else {
      rgba[0] = rgba[1] = rgba[2] = sample_at(0, i);
    }
    // Alpha is the first channel after the colour ones.
    if (used > colour_channels) rgba[3] = sample_at(colour_channels, i);
    for (int c = 0; c < 4; ++c) {
      if (sample == 1) frame.pixels8[i * 4 + c] = static_cast<uint8_t>(rgba[c]);
      else frame.pixels16[i * 4 + c] = static_cast<uint16_t>(rgba[c]);
    }
  }
  // Indexed pictures also have one colour channel but come out as RGB, so they are not marked
  // grey.
  frame.grey = mode == 1;
  return frame;
}

}  // namespace qm::imgsrc
