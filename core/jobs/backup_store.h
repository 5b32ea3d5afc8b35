// The backup store: originals replaced by outputs, kept per run in "<data>/backups/<batch id>/"
// with one numbered folder per original and a manifest.json.
//
// Layout: <batch>/manifest.json, <batch>/<index>/<name>, and while a manifest is rewritten
// <batch>/.manifest.json.tmp-<xxxx>. Nothing here removes a batch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/allowed_roots.h"
#include "jobs/backup_manifest.h"
#include "jobs/journal.h"
#include "base/error.h"

namespace qm {

// A value; copies share the lock. Every file access goes through `roots`.
struct BackupStore {
  fs::path root;  // the backups folder; made by the first backup
  SharedRoots roots;
  // Serialises every read-modify-write of a manifest and the removal of batches (restore,
  // clearing and housekeeping take it too). No other lock is taken while it is held, apart from
  // the roots' own.
  std::shared_ptr<std::mutex> lock;
  // This process's journal: the owner written into entries with a step under way, and the
  // record of cross-device copies and restore's temporaries. May be null (no journaling).
  SharedJournal journal;
};

// Creates nothing on disk.
BackupStore backup_store_new(fs::path root, SharedRoots roots, SharedJournal journal = nullptr);

// The journal file of this process as an entry's owner, or none without a journal.
std::optional<std::string> backup_owner(const BackupStore& store);

// "<batch id>/<index>", as a Result's backupId carries it.
struct BackupId {
  std::string batch_id;
  std::uint32_t index = 0;

  bool operator==(const BackupId&) const = default;
};

std::string format_backup_id(std::string_view batch_id, std::uint32_t index);

// Splits at the last "/": the batch id must be non-empty, hold no "/" and not begin with ".";
// the index is unsigned 32-bit decimal (one optional "+", leading zeros allowed). Otherwise
// "invalid_args", "bad backup id {id}".
Expected<BackupId> parse_backup_id(std::string_view id);

// root/<batch id>, root/<batch id>/manifest.json, root/<batch id>/<index>.
fs::path backup_batch_dir(const BackupStore& store, std::string_view batch_id);
fs::path backup_manifest_path(const BackupStore& store, std::string_view batch_id);
fs::path backup_entry_dir(const BackupStore& store, std::string_view batch_id,
                          std::uint32_t index);

// Moves the original into the batch (a new entry folder) and records it; returns the backup id.
// The entry is written first with the step "backup" (original, backup path, size, where the
// output goes: the original's own path when `place_path` is empty), then the original moves, then the step becomes "place". A missing manifest
// starts a new one; a manifest that exists but cannot be read or decoded fails the backup before
// anything moves. When the original cannot be put back after a failure, the error says where it
// is and the entry keeps it listed. Takes the store lock.
Expected<std::string> backup_original(const BackupStore& store, std::string_view batch_id,
                                      std::string_view item_id, const fs::path& original,
                                      const fs::path& place_path = {});

// Records where the output went and its size and mtime (Unix ms), ending the entry's step.
// Takes the store lock.
Status complete_backup_entry(const BackupStore& store, std::string_view backup_id,
                             const fs::path& output, std::uint64_t output_size,
                             std::int64_t output_modified_at);

// Undoes a backup: moves the original back, removes its folder and its entry. When the original
// cannot be moved back the entry stays listed and the error says where the original is. Takes
// the store lock.
Status remove_backup_entry(const BackupStore& store, std::string_view backup_id);

// No lock; a caller that writes the manifest back holds the store lock around both.
// "backup_missing": "no backup batch {}" when unreadable, "unreadable manifest for {}: {}" when
// it does not decode.
Expected<Manifest> read_manifest(const BackupStore& store, std::string_view batch_id);

// Atomic whole-file write to root/<manifest.batch_id>/manifest.json; caller holds the lock.
Status write_manifest(const BackupStore& store, const Manifest& manifest);

// Names of the batch folders (no links, no hidden names), sorted by bytes; empty when the root
// cannot be listed.
std::vector<std::string> list_batches(const BackupStore& store);

// Removes the batch's ".manifest.json.tmp-{four lowercase hexadecimal digits}" files left by a
// rewrite that never finished: regular files last modified kStaleTempSeconds or more before
// `now_s` (Unix seconds); a rewrite under way in another process is younger. The caller holds
// the store lock. Returns how many went.
std::size_t remove_stale_manifest_temps(const BackupStore& store, std::string_view batch_id,
                                        std::int64_t now_s);

}  // namespace qm
