// Apple icon files: "icns", a total length, then typed chunks (4-byte type, 4-byte length that
// includes the 8-byte chunk header).
#include <algorithm>
#include <array>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"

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

}  // namespace

bool sniff_icns(std::string_view b) {
  ByteReader r(b);
  return r.starts_with_at(0, "icns") && r.size() >= 8;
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

}  // namespace qm::imgsrc
