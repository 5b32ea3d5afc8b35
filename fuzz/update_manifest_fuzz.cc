// The updater's readers of downloaded text: the release manifest, the minisign signature file
// and public key, and the support prompt's state-file date. Each answers a value or an error,
// and an accepted manifest's version is a version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.h"
#include "updater/release_manifest.h"
#include "updater/version_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = qm::app::parse_release_manifest(text, "linux-x86_64"); m.ok()) {
    if (!qm::app::parse_sem_version(m->version)) std::abort();
    if (m->url && !m->url->starts_with("https://")) std::abort();
  }
  if (auto sig = qm::app::parse_minisign_signature(text); sig.ok()) {
    qm::app::MinisignKey key;
    key.key_id = sig->key_id;
    // An all-zero key never verifies anything.
    if (qm::app::verify_minisign(key, *sig, {}).ok()) std::abort();
    (void)qm::app::trusted_comment_binds(sig->trusted_comment, "1.0.0", "linux-x86_64");
  }
  (void)qm::app::parse_minisign_key(text);
  if (auto a = qm::app::parse_sem_version(text)) {
    if (qm::app::compare_sem_versions(*a, *a) != 0) std::abort();
  }
  return 0;
}
