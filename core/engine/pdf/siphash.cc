/*
 * Computes a keyed 64-bit hash over bytes that may arrive in several calls. write() gathers
 * little-endian words and hands whole ones to compress(), while up to seven bytes wait in tail_
 * until finish() mixes them in with the length.
 */
#include "engine/pdf/siphash.h"

#include <bit>
#include <cstring>

namespace qm::pdf {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull),
      c_(c_rounds),
      d_(d_rounds) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// How the bytes are split across calls does not affect the result. After 3 bytes, a write of 7
// first completes the word with 5 and leaves 2 waiting.
void SipHasher::write(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= uint64_t(uint8_t(bytes[i++])) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    // Going from the last byte to the first puts byte 0 lowest on any host.
    for (int k = 7; k >= 0; --k) m = (m << 8) | uint8_t(bytes[i + k]);
    compress(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= uint64_t(uint8_t(bytes[i])) << (8 * tail_len_++);
}

void SipHasher::write_u64(uint64_t v) {
  char b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  write(std::string_view(b, 8));
}

void SipHasher::write_f64(double v) { write_u64(std::bit_cast<uint64_t>(v)); }

void SipHasher::write_u8(uint8_t v) {
  const char b = static_cast<char>(v);
  write(std::string_view(&b, 1));
}

uint64_t SipHasher::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail fills at most the low 56 bits, so the length modulo 256 fits above it.
  const uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < c_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < d_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace qm::pdf
