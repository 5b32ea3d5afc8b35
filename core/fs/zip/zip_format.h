// Little-endian field access and the fixed record layouts of the ZIP format, shared by the
// reader and the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::zip {

inline constexpr uint32_t kLocalSig = 0x04034b50;       // "PK\3\4"
inline constexpr uint32_t kCentralSig = 0x02014b50;     // "PK\1\2"
inline constexpr uint32_t kEndSig = 0x06054b50;         // "PK\5\6"
inline constexpr uint32_t kEnd64Sig = 0x06064b50;       // "PK\6\6"
inline constexpr uint32_t kEnd64LocatorSig = 0x07064b50; // "PK\6\7"
inline constexpr uint32_t kDescriptorSig = 0x08074b50;  // "PK\7\8"

// Bytes of each record before its variable-length parts; the reader makes sure that this many are
// there before it reads the record's other fields.
inline constexpr size_t kLocalFixed = 30;
inline constexpr size_t kCentralFixed = 46;
inline constexpr size_t kEndFixed = 22;
inline constexpr size_t kEnd64Fixed = 56;
inline constexpr size_t kEnd64LocatorSize = 20;

inline constexpr uint16_t kZip64ExtraId = 0x0001;
// A size, offset, count or disk number at its maximum says that the real value stands in a ZIP64
// record or field, so a value equal to the maximum has to go there too.
inline constexpr uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr uint16_t kMax16 = 0xFFFF;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

inline constexpr uint16_t kFlagEncrypted = 1u << 0;
inline constexpr uint16_t kFlagDescriptor = 1u << 3;
inline constexpr uint16_t kFlagUtf8 = 1u << 11;

// Offsets inside a central record.
inline constexpr size_t kCentralOffsetField = 42;

// The get functions do not check bounds: `at` plus the field's width must not pass the end of `b`.
// The casts to uint8_t keep a byte such as 0xF0 from being sign-extended into the upper bits.
inline uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
inline uint32_t get32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) | (static_cast<uint32_t>(get16(b, at + 2)) << 16);
}
inline uint64_t get64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(get32(b, at)) | (static_cast<uint64_t>(get32(b, at + 4)) << 32);
}

// Bits above the low 16 are dropped without notice, so callers check lengths against kMax16 first.
inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}
// Overwrites four bytes that must already be in `s`, unlike the put functions, which append.
inline void set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void set64(std::string& s, size_t at, uint64_t v) {
  set32(s, at, static_cast<uint32_t>(v));
  set32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace qm::zip
