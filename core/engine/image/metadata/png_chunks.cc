/*
 * Splits a PNG into chunks and joins them again, so that callers can edit the list in between.
 * Each parsed chunk carries its source bytes beside its type and data, and the writer prefers
 * those bytes. png_icc works on the same list and unpacks the profile through inflate_icc.
 */
#include "engine/image/metadata/png_chunks.h"

#include "imagesource/byte_reader.h"
#include "platform/deflate.h"

namespace qm {

namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

std::optional<std::vector<PngChunk>> read_png_chunks(std::string_view png) {
  if (!png.starts_with(kSignature)) return std::nullopt;
  const imgsrc::ByteReader r(png);
  std::vector<PngChunk> out;
  uint64_t off = kSignature.size();
  while (off < r.size()) {
    auto length = r.be32(off);
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, so an empty one takes 12.
    // The sum is made in 64 bits so that a length near 2^32 cannot wrap; the unchecked reads below
    // rely on this test.
    if (!length || !r.has(off + 8, uint64_t{*length} + 4)) return std::nullopt;
    PngChunk c;
    c.type = std::string(*r.bytes(off + 4, 4));
    c.data = std::string(*r.bytes(off + 8, *length));
    c.raw = std::string(*r.bytes(off, 12ull + *length));
    off += 12ull + *length;
    const bool end = c.type == "IEND";
    out.push_back(std::move(c));
    // Bytes after IEND are dropped. A file that ends on a chunk boundary without IEND is still
    // accepted.
    if (end) break;
  }
  return out;
}

std::string write_png_chunks(const std::vector<PngChunk>& chunks) {
  std::string out(kSignature);
  for (const PngChunk& c : chunks) {
    // The raw bytes win: a change to a parsed chunk's type or data is not written unless raw is
    // cleared too.
    if (!c.raw.empty()) {
      out += c.raw;
      continue;
    }
    put_be32(out, static_cast<uint32_t>(c.data.size()));
    const std::string body = c.type + c.data;
    out += body;
    put_be32(out, crc32_of(body));
  }
  return out;
}

std::optional<std::string> inflate_icc(std::string_view stream) {
  Inflated r = zlib_inflate_capped(stream, kMaxIccBytes);
  if (!r.ok()) return std::nullopt;
  return std::move(r.bytes);
}

std::optional<std::string> png_icc(const std::vector<PngChunk>& chunks) {
  for (const PngChunk& c : chunks) {
    if (c.type != "iCCP") continue;
    // For "icc", zero, zero, name_end is 3, the method is byte 4 and the stream starts at 5. The
    // first iCCP chunk decides, even when it cannot be read.
    const size_t name_end = c.data.find('\0');
    if (name_end == std::string::npos || name_end + 2 > c.data.size()) return std::nullopt;
    if (c.data[name_end + 1] != 0) return std::nullopt;  // method 0 (zlib) only
    return inflate_icc(std::string_view(c.data).substr(name_end + 2));
  }
  return std::nullopt;
}

}  // namespace qm
