/*
 * Finds a newer release and installs it. Updater::build parses the key, check turns a manifest
 * into an UpdateOffer, and download_and_install works from that offer. The offer carries the key
 * and a shared pointer to the settings, so it stays usable after the Updater is gone. Installing
 * keeps a fixed order: folder check, signature parse, download with hashing, verification,
 * unpacking, second folder check, swap; a failure returns before the next step.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/release_manifest.h"
#include "updater/version_order.h"

namespace qm::app {

namespace {

CoreError update_error(std::string message) { return core_error(ErrorCode::io, std::move(message)); }

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // An interrupted call has written nothing and is retried. Short writes go round again: 10
    // bytes with 4 accepted leave 6.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The downloaded archive: a file without a name, gone with its descriptor.
struct TempFile {
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Expected<Updater> Updater::build(std::shared_ptr<const UpdaterSettings> settings,
                                 std::chrono::seconds timeout) {
  // The key has to be read before `settings` is moved from below.
  QM_ASSIGN_OR_RETURN(MinisignKey key, parse_minisign_key(settings->config.pubkey));
  Updater u;
  u.settings_ = std::move(settings);
  u.timeout_ = timeout;
  u.key_ = key;
  return u;
}

Expected<std::optional<UpdateOffer>> Updater::check() const {
  // Copied because the settings are shared and const, while the limits belong to this request.
  FetchOptions options = settings_->fetch;
  options.timeout = timeout_;
  options.max_bytes = kMaxManifestBytes;
  QM_ASSIGN_OR_RETURN(std::string text, https_fetch_text(settings_->config.endpoint, options));
  QM_ASSIGN_OR_RETURN(ReleaseManifest m, parse_release_manifest(text, settings_->platform));
  if (!is_newer_version(m.version, settings_->running_version))
    return std::optional<UpdateOffer>();
  if (!m.url || !m.signature) return update_error("no release for " + settings_->platform);
  UpdateOffer offer;
  offer.version = m.version;
  offer.notes = m.notes;
  offer.pub_date = m.pub_date;
  offer.url = *m.url;
  offer.signature = *m.signature;
  offer.timeout = timeout_;
  offer.settings = settings_;
  offer.key = key_;
  return std::optional<UpdateOffer>(std::move(offer));
}

Status download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk) {
  const UpdaterSettings& s = *offer.settings;
  if (!s.install_folder) return update_error("not running from an install folder");
  const std::string& folder = *s.install_folder;
  QM_TRY(check_dedicated_install_folder(folder));
  // The signature's own form is checked before anything is fetched.
  QM_ASSIGN_OR_RETURN(MinisignSignature sig, parse_minisign_signature(offer.signature));

  // The archive is written, hashed and unpacked through one descriptor; its name is removed at
  // once, so nothing can be put in its place between the hash and the unpacking.
  TempFile temp;
  std::string name = parent_folder(folder) + "/.quillmark-update-XXXXXX";
  // mkostemp writes the chosen name back into `name`, which the unlink then needs; O_CLOEXEC keeps
  // the descriptor out of programs executed meanwhile.
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0)
    return update_error("the update cannot be downloaded beside " + folder + ": " + std::strerror(errno));
  ::unlink(name.c_str());
  FetchOptions options = s.fetch;
  options.timeout = offer.timeout;
  options.max_bytes = s.max_archive_bytes;
  Blake2b512 hash;
  bool write_failed = false;
  Status fetched = https_fetch(offer.url, options,
                               [&](const char* data, size_t size, std::optional<uint64_t> total) {
                                 if (!write_all(temp.fd, data, size)) {
                                   // The flag lets the disk failure be reported in place of
                                   // whatever status the fetch gives after a false answer.
                                   write_failed = true;
                                   return false;
                                 }
                                 // Hashed only after the whole piece is written, so digest and
                                 // file cover the same bytes.
                                 hash.update(data, size);
                                 if (on_chunk) on_chunk(size, total);
                                 return true;
                               });
  if (write_failed) return update_error("the update cannot be written beside " + folder);
  QM_TRY(std::move(fetched));

  QM_TRY(verify_minisign(offer.key, sig, hash.finish()));
  // A valid signature alone does not say which release it belongs to. With this setting on, an
  // archive whose comment says version:1.1.0 is refused when the manifest offers 1.2.0.
  if (s.config.require_signed_version &&
      !trusted_comment_binds(sig.trusted_comment, offer.version, s.platform))
    return update_error("the update's signature is not bound to version " + offer.version + " for " +
               s.platform);

  QM_ASSIGN_OR_RETURN(std::string fresh, unpack_update(temp.fd, parent_folder(folder), s.unpack));
  // Checked again: whatever came into the folder meanwhile would go with the old tree.
  Status swapped = check_dedicated_install_folder(folder);
  if (swapped.ok()) swapped = swap_install_folder(folder, fresh);
  if (!swapped.ok()) {
    std::error_code ec;
    // The error_code overload reports file system errors without throwing, so the reason held in
    // `swapped` is still what the caller gets.
    std::filesystem::remove_all(fresh, ec);
  }
  return swapped;
}

}  // namespace qm::app
