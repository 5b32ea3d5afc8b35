// apply_metadata_policy: what of the source's metadata reaches the output under "keep",
// "noLocation" and "strip". Every edit of a block checks that the bytes it touches lie inside it.
#include <algorithm>
#include <cstring>

#include "base/lossy_utf8.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/byte_reader.h"

namespace qm {

namespace {

using imgsrc::ByteReader;

// Bytes per value of a TIFF field type; unknown types count as 1.
uint64_t type_size(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;             // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;   // RATIONAL, SRATIONAL, DOUBLE
    default: return 1;                    // BYTE, ASCII, SBYTE, UNDEFINED, others
  }
}

// High byte first when `big` is set, otherwise low byte first. Nothing is checked here, so the
// caller must know that both `at` and `at + 1` lie inside the block.
void put16(std::string& b, uint64_t at, uint16_t v, bool big) {
  b[at] = static_cast<char>(big ? v >> 8 : v & 0xFF);
  b[at + 1] = static_cast<char>(big ? v & 0xFF : v >> 8);
}

// Clears the half-open range [from, to), with `to` clamped to the end of the block. An empty or
// inverted range does nothing.
void zero(std::string& b, uint64_t from, uint64_t to) {
  to = std::min<uint64_t>(to, b.size());
  if (from < to) std::memset(b.data() + from, 0, to - from);
}

enum class GpsCut { unchanged, removed, unreadable };

// Zeroes the GPS directory and its values and takes the pointer out of IFD0.
GpsCut cut_gps(std::string& block) {
  const auto header = tiff_header(block);
  if (!header) return GpsCut::unchanged;
  const bool big = header->big;
  const ByteReader r(block);
  const uint64_t ifd0 = header->first_ifd;
  const auto entries = read_ifd_entries(block, big, ifd0);
  auto ptr = std::find_if(entries.begin(), entries.end(),
                          [](const IfdEntry& e) { return e.tag == kTagGpsIfd; });
  if (ptr == entries.end()) return GpsCut::unchanged;
  // The entry takes 12 bytes: tag, type and count fill the first eight, and the value or its
  // offset sits at `e + 8`.
  const uint64_t e = ptr->position;
  // The block ends inside the pointer entry: it cannot be cut cleanly.
  if (!r.has(e, 12)) return GpsCut::unreadable;

  // The GPS directory's offset has to be read before the memmove below overwrites its entry. The
  // loop reads each value's offset from the live block, so the directory itself is zeroed only
  // after the values it points to.
  const uint64_t g = *r.u32(e + 8, big);
  for (const IfdEntry& gps : read_ifd_entries(block, big, g)) {
    const uint64_t size = type_size(gps.type) * gps.count;
    // Values of up to 4 bytes sit in the entry itself and go with the directory. Three RATIONALs
    // take 8 * 3 = 24 bytes, so they are stored elsewhere and need their own wipe.
    if (size <= 4 || !r.has(gps.position + 8, 4)) continue;
    const uint64_t at = *r.u32(gps.position + 8, big);
    if (r.has(at, size)) zero(block, at, at + size);
  }
  // A directory is a 2-byte count, 12 bytes per entry and a 4-byte next offset, so five entries
  // clear 66 bytes.
  if (r.has(g, 2)) zero(block, g, g + 2 + 12ull * *r.u16(g, big) + 4);

  const uint64_t n = entries.size();
  // Closes the gap by moving the later entries and the next-directory offset up 12 bytes, then
  // clears the freed tail. With IFD0 at 8, three entries and the pointer last, `e` is 34 and `end`
  // is 50: bytes 46 to 49 move to 34, and 38 to 49 become zero. The block keeps its size, so
  // offsets to other data stay valid.
  const uint64_t end = std::min<uint64_t>(ifd0 + 2 + 12 * n + 4, block.size());
  std::memmove(block.data() + e, block.data() + e + 12, end - (e + 12));
  zero(block, end - 12, end);
  put16(block, ifd0, static_cast<uint16_t>(n - 1), big);
  return GpsCut::removed;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Removes "exif:GPS…" elements and attributes from an XMP packet.
std::string cut_xmp_gps(std::string s) {
  constexpr std::string_view kGps = "exif:GPS";
  size_t pos = 0;
  // Each pass either erases text and resumes at the cut, or steps past the match, so the loop
  // ends.
  for (size_t i; (i = s.find(kGps, pos)) != std::string::npos;) {
    if (i > 0 && s[i - 1] == '<') {
      const size_t name_end = s.find_first_of(" \t\r\n/>", i);
      const std::string name = s.substr(i, name_end == std::string::npos ? std::string::npos : name_end - i);
      const size_t gt = s.find('>', i);
      const size_t self_close = s.find("/>", i);
      // The element is self-closing only if the first "/>" ends at the first '>'. A later "/>"
      // belongs to some other element.
      if (gt != std::string::npos && self_close != std::string::npos && self_close + 1 == gt) {
        s.erase(i - 1, gt - (i - 1) + 1);
        pos = i - 1;
        continue;
      }
      // The closing tag is matched with its full name, so the element goes together with its
      // content.
      const std::string closing = "</" + name + ">";
      const size_t close = s.find(closing, i);
      if (close == std::string::npos) {
        pos = i + kGps.size();
        continue;
      }
      s.erase(i - 1, close + closing.size() - (i - 1));
      pos = i - 1;
      continue;
    }
    const size_t eq = s.find('=', i);
    if (eq != std::string::npos && eq + 1 < s.size() && (s[eq + 1] == '"' || s[eq + 1] == '\'')) {
      const size_t close = s.find(s[eq + 1], eq + 2);
      if (close != std::string::npos) {
        // Leading white space goes with the attribute: `a="1" exif:GPSx="2" b="3"` becomes `a="1"
        // b="3"`.
        size_t start = i;
        while (start > 0 && is_space(s[start - 1])) --start;
        s.erase(start, close + 1 - start);
        pos = start;
        continue;
      }
    }
    pos = i + kGps.size();
  }
  return s;
}

// The first value of each orientation form becomes "1".
std::string upright_xmp(std::string s) {
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"tiff:Orientation=\"", "\""},
      {"tiff:Orientation='", "'"},
      {"<tiff:Orientation>", "</tiff:Orientation>"},
  };
  for (const auto& [open, close] : forms) {
    const size_t a = s.find(open);
    if (a == std::string::npos) continue;
    const size_t from = a + open.size();
    const size_t b = s.find(close, from);
    if (b == std::string::npos) continue;
    s.replace(from, b - from, "1");
  }
  return s;
}

void upright_exif(std::string& block) { imgsrc::set_exif_orientation(block, 1); }


}  // namespace

KeptMetadata apply_metadata_policy(const ImageMetadata& m, MetadataPolicy policy,
                                   bool pixels_upright) {
  KeptMetadata out;
  out.icc = m.icc;
  // Stands in for a whole EXIF block when only the rotation must survive. Orientation 1 needs no
  // tag, and neither do pixels that are already turned.
  auto orientation_only = [&]() -> std::optional<std::string> {
    if (m.orientation != 1 && !pixels_upright) return build_orientation_exif(m.orientation);
    return std::nullopt;
  };
  if (policy == MetadataPolicy::strip) {
    out.exif = orientation_only();
    return out;
  }
  out.exif = m.exif;
  out.xmp = m.xmp;
  if (policy == MetadataPolicy::noLocation) {
    // A block whose pointer entry is cut short is dropped whole, keeping at most the orientation.
    if (out.exif && cut_gps(*out.exif) == GpsCut::unreadable) out.exif = orientation_only();
    if (out.xmp && is_valid_utf8(*out.xmp)) out.xmp = cut_xmp_gps(std::move(*out.xmp));
  }
  // Pixels that are already turned must not keep the old orientation value, or a viewer would turn
  // them a second time.
  if (pixels_upright) {
    if (out.exif) upright_exif(*out.exif);
    if (out.xmp && is_valid_utf8(*out.xmp)) out.xmp = upright_xmp(std::move(*out.xmp));
  }
  return out;
}

}  // namespace qm
