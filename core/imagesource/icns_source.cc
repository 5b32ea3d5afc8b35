// Apple icon files: "icns", a total length, then typed chunks (4-byte type, 4-byte length that
// includes the 8-byte chunk header).
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

struct IconType {
  std::string_view tag;
  uint32_t size;  // pixels per side when the payload is not a PNG
};

// Image chunks; masks ("s8mk", ...), the table of contents and names are not images.
constexpr std::array kIconTypes = {
    IconType{"ICN#", 32},  IconType{"ics#", 16},  IconType{"ich#", 48},  IconType{"is32", 16},
    IconType{"il32", 32},  IconType{"ih32", 48},  IconType{"it32", 128}, IconType{"icp4", 16},
    IconType{"icp5", 32},  IconType{"icp6", 64},  IconType{"ic07", 128}, IconType{"ic08", 256},
    IconType{"ic09", 512}, IconType{"ic10", 1024}, IconType{"ic11", 32}, IconType{"ic12", 64},
    IconType{"ic13", 256}, IconType{"ic14", 512}, IconType{"ic04", 16},  IconType{"ic05", 32},
};

// The image chunks of the file in order, as (tag, payload); masks are looked up separately.
template <class Visit>
void for_each_chunk(const ByteReader& r, Visit&& visit) {
  const uint64_t total = r.be32(4).value_or(0);
  const uint64_t end = std::min<uint64_t>(std::max<uint64_t>(total, 8), r.size());
  for (uint64_t off = 8; r.has(off, 8) && off + 8 <= end;) {
    const uint64_t length = *r.be32(off + 4);
    if (length < 8 || length > end - off) break;
    if (!visit(*r.bytes(off, 4), *r.bytes(off + 8, length - 8))) break;
    off += length;
  }
}

const IconType* icon_type(std::string_view tag) {
  for (const auto& type : kIconTypes)
    if (type.tag == tag) return &type;
  return nullptr;
}

// Apple's icon run-length code, one channel after the other: a byte b >= 0x80 repeats the next
// byte b - 125 times, b < 0x80 copies the next b + 1 bytes.
bool unpack_channels(std::string_view data, uint64_t pixels, unsigned channels, std::vector<uint8_t>& out) {
  out.assign(pixels * channels, 0);
  const ByteReader r(data);
  uint64_t at = 0;
  for (unsigned c = 0; c < channels; ++c) {
    uint64_t n = 0;
    while (n < pixels) {
      auto b = r.u8(at++);
      if (!b) return false;
      if (*b & 0x80) {
        auto v = r.u8(at++);
        if (!v) return false;
        for (unsigned k = 0; k < *b - 125u && n < pixels; ++k) out[c * pixels + n++] = *v;
      } else {
        for (unsigned k = 0; k < *b + 1u && n < pixels; ++k) {
          auto v = r.u8(at++);
          if (!v) return false;
          out[c * pixels + n++] = *v;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool sniff_icns(std::string_view b) {
  return has_magic(b, ImageType::icns) && b.size() >= 8;
}

Expected<SourceInfo> read_icns_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  const uint64_t total = r.be32(4).value_or(0);
  const uint64_t end = std::min<uint64_t>(std::max<uint64_t>(total, 8), r.size());
  SourceInfo info;
  info.type = ImageType::icns;
  for (uint64_t off = 8; r.has(off, 8) && off + 8 <= end;) {
    const std::string_view tag = *r.bytes(off, 4);
    const uint64_t length = *r.be32(off + 4);
    if (length < 8 || length > end - off) break;  // a chunk running past the file ends the walk
    const std::string_view payload = *r.bytes(off + 8, length - 8);
    for (const auto& type : kIconTypes) {
      if (type.tag != tag) continue;
      FrameInfo frame;
      if (auto png = png_ihdr_properties(payload)) {
        frame.properties = std::move(png);
      } else {
        FrameProperties p;
        p.width = p.height = type.size;
        p.has_alpha = true;
        p.color_model = "RGB";
        frame.properties = std::move(p);
      }
      if (check_frame_size("icns", frame.properties->width, frame.properties->height, limits).ok())
        info.frames.push_back(std::move(frame));
      break;
    }
    off += length;
  }
  if (info.frames.empty()) return reader_error("icns", "no image chunk");
  return info;
}

Expected<DecodedFrame> decode_icns_frame(std::string_view b, size_t index, const FrameProperties& props,
                                   const SourceLimits& limits) {
  const ByteReader r(b);
  std::string_view tag, payload;
  size_t seen = 0;
  for_each_chunk(r, [&](std::string_view t, std::string_view p) {
    if (!icon_type(t)) return true;
    if (seen++ == index) {
      tag = t;
      payload = p;
      return false;
    }
    return true;
  });
  if (tag.empty()) return reader_error("icns", "no such image");
  if (sniff_png(payload)) return decode_png_frame(payload, 0, props, limits);

  DecodedFrame frame;
  QM_TRY(prepare_frame("icns", props.width, props.height, false, limits, frame));
  const uint64_t pixels = uint64_t{frame.width} * frame.height;
  std::vector<uint8_t> planes;
  if (tag == "ic04" || tag == "ic05") {  // "ARGB", then A, R, G, B run-length planes
    if (!payload.starts_with("ARGB") || !unpack_channels(payload.substr(4), pixels, 4, planes))
      return decode_error("icns", "broken ARGB image");
    for (uint64_t i = 0; i < pixels; ++i)
      for (int c = 0; c < 4; ++c) frame.pixels8[i * 4 + c] = planes[((c + 1) % 4) * pixels + i];
    return frame;
  }
  if (tag == "is32" || tag == "il32" || tag == "ih32" || tag == "it32") {
    // it32 data starts with four zero bytes; the alpha is the matching 8-bit mask chunk.
    if (!unpack_channels(payload.substr(tag == "it32" ? 4 : 0), pixels, 3, planes))
      return decode_error("icns", "broken RGB image");
    const std::string mask_tag = std::string(1, tag[1]) + "8mk";
    std::string_view mask;
    for_each_chunk(r, [&](std::string_view t, std::string_view p) {
      if (t == mask_tag) mask = p;
      return mask.empty();
    });
    for (uint64_t i = 0; i < pixels; ++i) {
      for (int c = 0; c < 3; ++c) frame.pixels8[i * 4 + c] = planes[c * pixels + i];
      frame.pixels8[i * 4 + 3] = mask.size() >= pixels ? static_cast<uint8_t>(mask[i]) : 255;
    }
    return frame;
  }
  return reader_error("icns", "this icon encoding is not decoded");
}

}  // namespace qm::imgsrc
