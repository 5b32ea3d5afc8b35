// read_image_metadata: the ICC profile, EXIF block and XMP packet of JPEG, PNG, WebP, AVIF/HEIC
// and TIFF files.
#include <algorithm>
#include <map>

#include "engine/image/metadata/image_metadata.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/tiff_metadata.h"
#include "imagesource/byte_reader.h"
#include "imagesource/isobmff.h"
#include "imagesource/jpeg_segments.h"

namespace qm {

namespace {

using imgsrc::ByteReader;

// The lengths are given because these literals contain zero bytes: without the 6, the view would
// stop at the first zero and hold only "Exif".
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};
constexpr std::string_view kIccPrefix{"ICC_PROFILE\0", 12};
// The XMP namespace name and a zero byte: the APP1 signature of XMP in JPEG (29 bytes).
constexpr std::string_view kXmpJpeg{"http://ns.adobe.com/xap/1.0/\0", 29};

// Works in two stages: the walk only gathers views into `bytes`, and nothing reaches `out` until
// the segment structure has been checked.
void read_jpeg(std::string_view bytes, ImageMetadata& out) {
  const ByteReader r(bytes);
  struct Part {
    uint8_t seq, count;
    std::string_view data;
  };
  std::vector<Part> icc_parts;
  std::optional<std::string_view> exif, xmp;
  // Tracks where the last walked segment ended, starting just after the two-byte start-of-image
  // marker.
  uint64_t next = 2;
  imgsrc::walk_jpeg_segments(r, 0, [&](const imgsrc::JpegSegment& s) {
    const std::string_view d = *r.bytes(s.body, s.length);
    next = s.body + s.length;
    // The 12-byte signature is followed by a sequence number and a part count, so profile data
    // starts at byte 14.
    if (s.marker == 0xE2 && d.size() >= 12 && d.starts_with(kIccPrefix) && d.size() >= 14)
      icc_parts.push_back({static_cast<uint8_t>(d[12]), static_cast<uint8_t>(d[13]), d.substr(14)});
    // EXIF and XMP share the APP1 marker and are told apart by their signature. The first of each
    // wins.
    if (s.marker == 0xE1 && !exif && d.size() >= 6 && d.starts_with(kExifPrefix)) exif = d.substr(6);
    if (s.marker == 0xE1 && !xmp && d.size() >= 29 && d.starts_with(kXmpJpeg)) xmp = d.substr(29);
    return true;
  });
  // The walk must have reached the start of scan (or the end of image), else the structure is
  // broken and nothing counts.
  if (r.u8(0) != 0xFF || r.u8(1) != 0xD8) return;
  while (r.u8(next) == 0xFF && r.u8(next + 1) == 0xFF) ++next;
  const auto marker = r.u8(next + 1);
  // A read past the end gives no value, which is unequal to 0xFF, so a file that stops early
  // returns here with nothing stored.
  if (r.u8(next) != 0xFF || !marker || (*marker != 0xDA && *marker != 0xD9)) return;

  if (!icc_parts.empty()) {
    // Parts may come in any file order, so they are sorted by number before they are joined.
    std::stable_sort(icc_parts.begin(), icc_parts.end(),
                     [](const Part& a, const Part& b) { return a.seq < b.seq; });
    const size_t n = icc_parts.size();
    bool ok = true;
    // The numbers must run from 1 to n and each part must state n as the count. Parts 1, 1, 2 fail
    // at the second one. A failure drops the profile but not the EXIF or XMP.
    for (size_t i = 0; i < n; ++i)
      ok = ok && icc_parts[i].seq == i + 1 && icc_parts[i].count == n;
    if (ok) {
      std::string icc;
      for (const Part& p : icc_parts) icc += p.data;
      out.icc = std::move(icc);
    }
  }
  if (exif) out.exif = std::string(*exif);
  if (xmp) out.xmp = std::string(*xmp);
}

// The packet of an uncompressed, well-formed XMP iTXt chunk.
std::optional<std::string_view> xmp_of_itxt(std::string_view d) {
  // The keyword takes 17 bytes and its zero byte sits at 17, which puts the compression flag at 18
  // and the method at 19.
  if (!d.starts_with(kXmpKeyword) || d.size() < 20 || d[18] != 0) return std::nullopt;
  size_t pos = 20;  // after the flag and the method
  const size_t lang_end = d.find('\0', pos);
  if (lang_end == std::string_view::npos) return std::nullopt;
  const size_t key_end = d.find('\0', lang_end + 1);
  if (key_end == std::string_view::npos) return std::nullopt;
  // The packet follows two zero-terminated fields, the language and the translated keyword. When
  // both are empty, their zeros are at 20 and 21 and the packet starts at 22.
  return d.substr(key_end + 1);
}

void read_png(std::string_view bytes, ImageMetadata& out) {
  auto chunks = read_png_chunks(bytes);
  if (!chunks) return;
  out.icc = png_icc(*chunks);
  for (const PngChunk& c : *chunks) {
    if (c.type == "eXIf" && !out.exif) {
      std::string_view d = c.data;
      // Without the JPEG-style prefix the TIFF header comes first, as the check at the end of
      // read_image_metadata requires.
      if (d.starts_with(kExifPrefix)) d.remove_prefix(6);
      out.exif = std::string(d);
    }
    if (c.type == "iTXt" && !out.xmp)
      if (auto x = xmp_of_itxt(c.data)) out.xmp = std::string(*x);
  }
}

void read_webp(std::string_view bytes, ImageMetadata& out) {
  const ByteReader r(bytes);
  if (!r.starts_with_at(0, "RIFF") || !r.starts_with_at(8, "WEBP")) return;
  // The RIFF size leaves out its own 8-byte header. It is widened to 64 bits before the addition
  // so that a huge value cannot wrap, and bytes after the RIFF end are ignored.
  const uint64_t end = std::min<uint64_t>(r.size(), uint64_t{*r.le32(4)} + 8);
  for (uint64_t off = 12; off + 8 <= end;) {
    const std::string_view type = *r.bytes(off, 4);
    const uint64_t size = *r.le32(off + 4);
    // A chunk that overruns the file or the RIFF size ends the scan, and what was found before it
    // is kept.
    if (!r.has(off + 8, size) || off + 8 + size > end) break;
    const std::string_view d = *r.bytes(off + 8, size);
    if (type == "ICCP" && !out.icc) out.icc = std::string(d);
    if (type == "EXIF" && !out.exif) {
      // Accepts the block with or without the prefix. If neither form has a TIFF header,
      // `out.exif` stays empty and a later EXIF chunk may still fill it.
      if (tiff_header(d))
        out.exif = std::string(d);
      else if (d.starts_with(kExifPrefix) && tiff_header(d.substr(6)))
        out.exif = std::string(d.substr(6));
    }
    if (type == "XMP " && !out.xmp) out.xmp = std::string(d);
    // Chunks are padded to an even size: one of 5 bytes advances by 8 + 5 + 1 = 14.
    off += 8 + size + (size & 1);
  }
}

void read_heif(std::string_view bytes, ImageMetadata& out) {
  const imgsrc::HeifItems items = imgsrc::read_heif_items(bytes);
  // `emplace` keeps the first location when an id repeats. The pointers refer into `items`, which
  // must outlive the map.
  std::map<uint32_t, const imgsrc::ItemLocation*> first_location;
  for (const auto& loc : items.locations) first_location.emplace(loc.id, &loc);
  for (const auto& info : items.infos) {
    auto it = first_location.find(info.id);
    if (it == first_location.end()) continue;
    const std::string_view data = it->second->data;
    if (info.type == "Exif" && !out.exif) {
      const ByteReader r(data);
      // The item opens with a big-endian count of the bytes to skip before the TIFF header. A
      // count of 6 puts the block at 4 + 6 = 10.
      auto header = r.be32(0);
      if (!header || uint64_t{*header} + 4 > data.size()) continue;
      std::string_view block = data.substr(4 + *header);
      if (block.starts_with(kExifPrefix)) block.remove_prefix(6);
      if (tiff_header(block)) out.exif = std::string(block);
    }
    if (info.type == "mime" && !out.xmp && info.content_type == "application/rdf+xml")
      out.xmp = std::string(data);
  }
  if (items.icc) out.icc = std::string(*items.icc);
}

}  // namespace

ImageMetadata read_image_metadata(FileFormat format, std::string_view bytes) {
  ImageMetadata out;
  switch (format) {
    case FileFormat::jpeg: read_jpeg(bytes, out); break;
    case FileFormat::png: read_png(bytes, out); break;
    case FileFormat::webp: read_webp(bytes, out); break;
    case FileFormat::avif:
    case FileFormat::heic: read_heif(bytes, out); break;
    case FileFormat::tiff: {
      TiffMetadata t = read_tiff_metadata(bytes);
      out.icc = std::move(t.icc);
      out.exif = std::move(t.exif);
      out.xmp = std::move(t.xmp);
      break;
    }
    default: break;
  }
  // One check for all formats: EXIF without a TIFF header is dropped here, so no orientation is
  // read from it.
  if (out.exif && !tiff_header(*out.exif)) out.exif.reset();
  if (out.exif) {
    if (const auto o = exif_orientation(*out.exif)) out.orientation = *o;
  }
  return out;
}

}  // namespace qm
