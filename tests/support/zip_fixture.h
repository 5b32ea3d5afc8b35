// Builds small ZIP archives in memory for the tests: stored entries for the probe tests, and
// crafted ones (Deflate, data descriptors, broken headers) for the ZIP reader and its users.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Appends the central directory `dir` of `count` entries and its end record, which states
// `dir_size` and carries `comment`.
inline void append_directory(std::string& out, const std::string& dir, std::size_t count,
                             std::uint32_t dir_size, const std::string& comment = "") {
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(count));
  put16(out, static_cast<std::uint32_t>(count));
  put32(out, dir_size);
  put32(out, dir_offset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
}

// `claimed_dir_size` replaces the directory size written in the end record.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                            std::optional<std::uint32_t> claimed_dir_size = std::nullopt) {
  std::string out, dir;
  for (const auto& [name, data] : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put16(out, 10);  // version
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put32(out, 0);   // time, date
    put32(out, 0);   // crc (not checked by the reader)
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    dir += "PK\x01\x02";
    put16(dir, 20);
    put16(dir, 10);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, 0);
    put32(dir, static_cast<std::uint32_t>(data.size()));
    put32(dir, static_cast<std::uint32_t>(data.size()));
    put16(dir, static_cast<std::uint32_t>(name.size()));
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, 0);  // external attributes
    put32(dir, offset);
    dir += name;
  }
  append_directory(out, dir, entries.size(), claimed_dir_size.value_or(static_cast<std::uint32_t>(dir.size())));
  return out;
}

inline std::uint32_t zlib_crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A raw Deflate stream made by zlib (an independent writer).
inline std::string zlib_deflate_raw(const std::string& data, int level = 9) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct CraftedEntry {
  std::string name;
  std::string data;  // uncompressed
  std::uint16_t method = 0;             // 8: `data` is deflated by zlib unless `payload` is given
  std::optional<std::string> payload{};   // the stored bytes as they go into the archive
  std::uint16_t flags = 0;
  bool descriptor = false;              // flag bit 3, zero CRC and sizes in the local header
  std::optional<std::string> local_name{};  // a local header naming something else
  std::optional<std::uint32_t> crc{};       // else the data's
  std::optional<std::uint32_t> uncompressed_size{};  // else the data's size
  std::string extra{};                      // raw extra fields of both headers
  std::uint16_t time = 0x6000, date = 0x5821;
  std::uint32_t external = 0;
  // Set: no local header of its own; the central record points at this offset.
  std::optional<std::uint32_t> local_offset{};
};

inline std::string craft_zip(const std::vector<CraftedEntry>& entries,
                             const std::string& comment = {}) {
  std::string out, dir;
  for (const auto& e : entries) {
    const std::string payload =
        e.payload ? *e.payload : (e.method == 8 ? zlib_deflate_raw(e.data) : e.data);
    const std::uint32_t crc = e.crc.value_or(zlib_crc(e.data));
    const auto usize = e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto csize = static_cast<std::uint32_t>(payload.size());
    const std::uint16_t flags = e.flags | (e.descriptor ? 8 : 0);
    const auto offset = e.local_offset.value_or(static_cast<std::uint32_t>(out.size()));
    const std::string& lname = e.local_name ? *e.local_name : e.name;
    if (!e.local_offset) {
      out += "PK\x03\x04";
      put16(out, e.method == 8 ? 20 : 10);
      put16(out, flags);
      put16(out, e.method);
      put16(out, e.time);
      put16(out, e.date);
      put32(out, e.descriptor ? 0 : crc);
      put32(out, e.descriptor ? 0 : csize);
      put32(out, e.descriptor ? 0 : usize);
      put16(out, static_cast<std::uint32_t>(lname.size()));
      put16(out, static_cast<std::uint32_t>(e.extra.size()));
      out += lname;
      out += e.extra;
      out += payload;
      if (e.descriptor) {
        out += "PK\x07\x08";
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
      }
    }
    dir += "PK\x01\x02";
    put16(dir, 0x0314);  // Unix, 2.0
    put16(dir, e.method == 8 ? 20 : 10);
    put16(dir, flags);
    put16(dir, e.method);
    put16(dir, e.time);
    put16(dir, e.date);
    put32(dir, crc);
    put32(dir, csize);
    put32(dir, usize);
    put16(dir, static_cast<std::uint32_t>(e.name.size()));
    put16(dir, static_cast<std::uint32_t>(e.extra.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, e.external);
    put32(dir, offset);
    dir += e.name;
    dir += e.extra;
  }
  append_directory(out, dir, entries.size(), static_cast<std::uint32_t>(dir.size()), comment);
  return out;
}

// Runs Info-ZIP `zip` in `dir` with `flags` (such as "-0", "-9", "-fz") over `names` (paths
// relative to `dir`) into `archive`; true on success.
inline bool info_zip(const std::filesystem::path& dir, const std::filesystem::path& archive,
                     const std::string& flags, const std::vector<std::string>& names) {
  std::string cmd = "cd '" + dir.string() + "' && zip -q -X " + flags + " '" + archive.string() + "'";
  for (const auto& n : names) cmd += " '" + n + "'";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Info-ZIP `unzip -t`: every entry reads back with its CRC.
inline bool unzip_test(const std::filesystem::path& archive) {
  return std::system(("unzip -tqq '" + archive.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace qm::test
