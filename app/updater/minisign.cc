/*
 * Turns minisign key and signature text into fixed-size structs and checks a BLAKE2b-512 digest
 * against them with libsodium. Both parsers split the text with lines_of and decode through
 * base64_exact, so a blob of the wrong length is refused before its bytes are copied out. A caller
 * feeds Blake2b512, takes the digest from finish and hands it to verify_minisign with the two
 * structs. trusted_comment_binds reads only the comment text, so its answer carries weight only
 * after verify_minisign has succeeded.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qm::app {

namespace {

CoreError signature_failure(std::string message) { return core_error(ErrorCode::io, std::move(message)); }

bool sodium_ready() {
  // sodium_init returns 0 or 1 on success and -1 on failure; the static runs it once even when
  // threads race, and the result is remembered.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // A last line without a newline has to end the loop here, since npos + 1 wraps to 0 and would
    // remove nothing.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Decodes standard base64 (with padding) into exactly `size` bytes.
bool base64_exact(std::string_view text, uint8_t* out, size_t size) {
  if (!sodium_ready()) return false;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, libsodium stops at the first character it cannot decode and still
  // reports success, so trailing text is caught here; the length test catches a blob that is too
  // short.
  return len == size && end == text.data() + text.size();
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Expected<MinisignKey> parse_minisign_key(std::string_view text) {
  std::string_view b64;
  for (std::string_view line : lines_of(text)) {
    line = trim_line(line);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    b64 = line;
    break;
  }
  // 2 algorithm bytes, 8 of key id and 32 of key make 42, which is 56 base64 characters.
  uint8_t raw[42];
  if (b64.empty() || !base64_exact(b64, raw, sizeof raw))
    return signature_failure("the updater's public key is not a minisign public key");
  if (raw[0] != 'E' || raw[1] != 'd')
    return signature_failure("the updater's public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.public_key.data(), raw + 10, 32);
  return key;
}

Expected<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kUntrusted = "untrusted comment:";
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Trailing empty lines are gone by now; an empty line further up still counts, so such a file is
  // refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return signature_failure("the signature is not a minisign signature file");
  uint8_t raw[74];
  if (!base64_exact(trim_line(lines[1]), raw, sizeof raw))
    return signature_failure("the signature is not a minisign signature file");
  MinisignSignature sig;
  sig.algorithm.assign(reinterpret_cast<const char*>(raw), 2);
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!base64_exact(trim_line(lines[3]), sig.global_signature.data(), 64))
    return signature_failure("the signature is not a minisign signature file");
  return sig;
}

Blake2b512::Blake2b512() {
  static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
  sodium_ready();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b512::update(const void* data, size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            static_cast<const unsigned char*>(data), size);
}

std::array<uint8_t, 64> Blake2b512::finish() {
  std::array<uint8_t, 64> out{};
  // The length has to equal the 64 given to init. Finalising uses up the state, so one object
  // yields one digest.
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), 64);
  return out;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       const std::array<uint8_t, 64>& digest) {
  if (!sodium_ready()) return signature_failure("the signature cannot be checked: libsodium did not start");
  if (sig.algorithm == "Ed")
    return signature_failure("the update's signature uses the legacy format, which is refused");
  // An "ED" signature is made over the digest, an "Ed" one over the file's own bytes, so only the
  // former fits what is passed in.
  if (sig.algorithm != "ED") return signature_failure("the update's signature uses an unknown algorithm");
  if (sig.key_id != key.key_id) return signature_failure("the update was signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.public_key.data()) != 0)
    return signature_failure("the update's signature does not match the archive");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix;
  // a 30-byte comment makes a 94-byte message.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return signature_failure("the update's trusted comment does not match its signature");
  return {};
}

bool trusted_comment_binds(std::string_view comment, std::string_view version,
                           std::string_view platform) {
  const std::string want_version = "version:" + std::string(version);
  const std::string want_platform = "platform:" + std::string(platform);
  bool has_version = false, has_platform = false;
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t j = i;
    while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
    std::string_view word = comment.substr(i, j - i);
    // Whole words are compared: with version 1.2.0 wanted, "version:1.2.0-beta" does not count.
    // Trailing blanks produce one empty word, which matches neither.
    if (word == want_version) has_version = true;
    if (word == want_platform) has_platform = true;
    i = j;
  }
  return has_version && has_platform;
}

}  // namespace qm::app
