// The updater facility: finds a newer release in the manifest at the endpoint, downloads its
// archive beside the install folder, verifies its minisign signature and swaps it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmark/error.h"
#include "updater/https_fetch.h"
#include "updater/install_swap.h"
#include "updater/minisign.h"
#include "updater/updater_config.h"

namespace qm::app {

// What the facility works with besides the configuration.
struct UpdaterSettings {
  UpdaterConfig config;
  std::string running_version;
  std::string platform;                       // the manifest's key for this build
  std::optional<std::string> install_folder;  // recorded at start-up
  FetchOptions fetch;                         // time-outs are set per request
  uint64_t max_archive_bytes = 1ull << 30;
  UnpackLimits unpack;
};

// An update found by a check, with what installing it needs.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::chrono::seconds timeout{20};
  std::shared_ptr<const UpdaterSettings> settings;
  MinisignKey key;
};

// Receives each piece's length and the announced total length.
using ChunkCallback = std::function<void(uint64_t length, std::optional<uint64_t> total)>;

class Updater {
 public:
  // "io" when the configured key is not a minisign public key.
  static Expected<Updater> build(std::shared_ptr<const UpdaterSettings> settings,
                                 std::chrono::seconds timeout);

  // Fetches the manifest (at most 1 MiB). Nothing when the offered version is not newer than the
  // running one; "io" when it is newer but has no entry for this platform.
  Expected<std::optional<UpdateOffer>> check() const;

 private:
  std::shared_ptr<const UpdaterSettings> settings_;
  std::chrono::seconds timeout_{20};
  MinisignKey key_;
};

// Checks that the install folder can be replaced, downloads the archive to an unnamed file
// beside it (hashed while it arrives), verifies the signature, unpacks that same file into a
// sibling folder and swaps that in. Nothing is unpacked before the signature holds.
Status download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk);

}  // namespace qm::app
