// SipHash with the compression and finalisation round counts as parameters (2-4 is the
// published function; the structure fingerprints use 1-3). Streaming, 64-bit output.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::pdf {

class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds);

  void write(std::string_view bytes);
  void write_u64(uint64_t v);     // 8 bytes little-endian
  void write_f64(double v);       // the IEEE-754 bits, little-endian
  void write_u8(uint8_t v);
  uint64_t finish() const;        // the state is left as it was

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  int c_, d_;
  uint64_t tail_ = 0;    // bytes not yet forming a whole word, little-endian
  uint8_t tail_len_ = 0;
  uint64_t length_ = 0;
};

// SipHash-1-3 with both keys zero.
inline SipHasher fingerprint_hasher() { return SipHasher(0, 0, 1, 3); }

}  // namespace qm::pdf
