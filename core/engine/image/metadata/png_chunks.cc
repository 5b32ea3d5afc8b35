#include "engine/image/metadata/png_chunks.h"

#include <zlib.h>

#include "imagesource/byte_reader.h"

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
    if (!length || !r.has(off + 8, uint64_t{*length} + 4)) return std::nullopt;
    PngChunk c;
    c.type = std::string(*r.bytes(off + 4, 4));
    c.data = std::string(*r.bytes(off + 8, *length));
    c.raw = std::string(*r.bytes(off, 12ull + *length));
    off += 12ull + *length;
    const bool end = c.type == "IEND";
    out.push_back(std::move(c));
    if (end) break;
  }
  return out;
}

std::string write_png_chunks(const std::vector<PngChunk>& chunks) {
  std::string out(kSignature);
  for (const PngChunk& c : chunks) {
    if (!c.raw.empty()) {
      out += c.raw;
      continue;
    }
    put_be32(out, static_cast<uint32_t>(c.data.size()));
    const std::string body = c.type + c.data;
    out += body;
    put_be32(out, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  }
  return out;
}

std::optional<std::string> inflate_icc(std::string_view stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > kMaxIccBytes) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buf, got);
    if (rc == Z_BUF_ERROR && got > 0) rc = Z_OK;  // more output room was all it needed
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string deflate_best(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

std::optional<std::string> png_icc(const std::vector<PngChunk>& chunks) {
  for (const PngChunk& c : chunks) {
    if (c.type != "iCCP") continue;
    const size_t name_end = c.data.find('\0');
    if (name_end == std::string::npos || name_end + 2 > c.data.size()) return std::nullopt;
    if (c.data[name_end + 1] != 0) return std::nullopt;  // method 0 (zlib) only
    return inflate_icc(std::string_view(c.data).substr(name_end + 2));
  }
  return std::nullopt;
}

}  // namespace qm
