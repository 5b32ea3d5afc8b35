// Bounds-checked reads of big- and little-endian integers from a byte buffer. Offsets are 64-bit
// and every read checks its length against what is left, so a walk over hostile lengths can never
// step outside the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::imgsrc {

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  uint64_t size() const { return data_.size(); }
  std::string_view data() const { return data_; }

  // True when [offset, offset + length) lies inside the buffer (no overflow).
  bool has(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  // Bytes left from `offset` (0 past the end).
  uint64_t left(uint64_t offset) const { return offset < data_.size() ? data_.size() - offset : 0; }

  std::optional<std::string_view> bytes(uint64_t offset, uint64_t length) const {
    if (!has(offset, length)) return std::nullopt;
    return data_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  bool starts_with_at(uint64_t offset, std::string_view what) const {
    auto b = bytes(offset, what.size());
    return b && *b == what;
  }

  std::optional<uint8_t> u8(uint64_t offset) const {
    if (!has(offset, 1)) return std::nullopt;
    return static_cast<uint8_t>(data_[static_cast<size_t>(offset)]);
  }
  std::optional<uint16_t> be16(uint64_t offset) const { return uint_at<uint16_t>(offset, 2, true); }
  std::optional<uint32_t> be32(uint64_t offset) const { return uint_at<uint32_t>(offset, 4, true); }
  std::optional<uint64_t> be64(uint64_t offset) const { return uint_at<uint64_t>(offset, 8, true); }
  std::optional<uint16_t> le16(uint64_t offset) const { return uint_at<uint16_t>(offset, 2, false); }
  std::optional<uint32_t> le32(uint64_t offset) const { return uint_at<uint32_t>(offset, 4, false); }
  std::optional<uint16_t> u16(uint64_t offset, bool big) const {
    return uint_at<uint16_t>(offset, 2, big);
  }
  std::optional<uint32_t> u32(uint64_t offset, bool big) const {
    return uint_at<uint32_t>(offset, 4, big);
  }

 private:
  template <class T>
  std::optional<T> uint_at(uint64_t offset, unsigned n, bool big) const {
    if (!has(offset, n)) return std::nullopt;
    T v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const auto byte = static_cast<uint8_t>(data_[static_cast<size_t>(offset) + (big ? i : n - 1 - i)]);
      v = static_cast<T>((v << 8) | byte);
    }
    return v;
  }

  std::string_view data_;
};

// True when `needle` occurs anywhere in `hay`.
inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace qm::imgsrc
