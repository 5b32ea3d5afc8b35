// Builds small ZIP archives (stored entries) in memory for the probe tests.
#pragma once

#include <cstdint>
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
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, claimed_dir_size.value_or(static_cast<std::uint32_t>(dir.size())));
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

}  // namespace qm::test
