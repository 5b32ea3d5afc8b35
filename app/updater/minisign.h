// Minisign public keys and signature files, verified with libsodium (Ed25519, BLAKE2b-512).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmark/error.h"

namespace qm::app {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::string algorithm;  // "ED" (hashed) or "Ed" (legacy)
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// The key as the base64 line of a minisign public key ("Ed", key id, key), alone or inside the
// key file's text (the "untrusted comment:" line is skipped). "io" when it is not one.
Expected<MinisignKey> parse_minisign_key(std::string_view text);

// A signature file's four lines: untrusted comment, signature, trusted comment, global signature.
Expected<MinisignSignature> parse_minisign_signature(std::string_view text);

// BLAKE2b-512 of a file, fed piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  void update(const void* data, size_t size);
  std::array<uint8_t, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks a hashed ("ED") signature of the file with BLAKE2b-512 digest `digest`: the key ids
// match, the signature holds, and the global signature over it and the trusted comment holds.
// Legacy signatures are refused.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       const std::array<uint8_t, 64>& digest);

// True when the trusted comment holds the words "version:<version>" and "platform:<platform>".
bool trusted_comment_binds(std::string_view comment, std::string_view version,
                           std::string_view platform);

}  // namespace qm::app
