/*
 * Moves originals into numbered folders of a batch and keeps the batch's manifest in step with
 * each move. A backup takes two calls: backup_original lists the entry, moves the file and returns
 * an id, then complete_backup_entry ends the step, or remove_backup_entry moves the original back.
 * These three hold the store lock across reading, changing and writing the manifest. The mutex is
 * not recursive, so code that already holds it must use read_manifest and write_manifest, which
 * take no lock, and not those three.
 */
#include "jobs/backup_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/disk_error.h"
#include "base/test_seams.h"
#include "fs/file_moves.h"
#include "fs/guarded_calls.h"
#include "base/same_path.h"
#include "base/time_format.h"
#include "fs/walk.h"

namespace qm {

// The mutex is made here, once per call: copies of the returned store exclude each other, but two
// stores made separately for the same root do not.
BackupStore backup_store_new(fs::path root, SharedRoots roots, SharedJournal journal) {
  return BackupStore{std::move(root), std::move(roots), std::make_shared<std::mutex>(),
                     std::move(journal)};
}

std::optional<std::string> backup_owner(const BackupStore& store) {
  if (!store.journal) return std::nullopt;
  return store.journal->file_path().native();
}

std::string format_backup_id(std::string_view batch_id, std::uint32_t index) {
  return std::string(batch_id) + "/" + std::to_string(index);
}

// Reads back what format_backup_id writes, and a little more: "b1/+007" gives batch "b1" and index
// 7. "b1/" and "b1/+" fail for want of digits, and "a/b/3" fails because the split at the last
// slash leaves "a/b" as the batch.
Expected<BackupId> parse_backup_id(std::string_view id) {
  auto bad = [&] { return core_error(ErrorCode::invalid_args, "bad backup id " + std::string(id)); };
  const auto slash = id.rfind('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view batch = id.substr(0, slash);
  std::string_view digits = id.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    // Checking the limit after each digit keeps n within 32 bits before the next multiplication,
    // so the 64-bit sum cannot overflow however long the text is; 4294967296 fails on its last
    // digit.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return bad();
  }
  // The batch id becomes a folder name under the root, so a separator or a leading dot, as in
  // "..", must not get through.
  if (batch.empty() || batch.find('/') != std::string_view::npos || batch.front() == '.')
    return bad();
  return BackupId{std::string(batch), static_cast<std::uint32_t>(n)};
}

fs::path backup_batch_dir(const BackupStore& store, std::string_view batch_id) {
  return store.root / std::string(batch_id);
}

fs::path backup_manifest_path(const BackupStore& store, std::string_view batch_id) {
  return backup_batch_dir(store, batch_id) / "manifest.json";
}

fs::path backup_entry_dir(const BackupStore& store, std::string_view batch_id,
                          std::uint32_t index) {
  return backup_batch_dir(store, batch_id) / std::to_string(index);
}

Expected<Manifest> read_manifest(const BackupStore& store, std::string_view batch_id) {
  auto text = read_allowed(*store.roots, backup_manifest_path(store, batch_id).string());
  // Every read failure gets the same code and text, so a caller that must tell an absent manifest
  // from an unreadable one has to look at the path itself, as backup_original does.
  if (!text.ok())
    return core_error(ErrorCode::backup_missing, "no backup batch " + std::string(batch_id));
  auto manifest = decode_manifest(*text);
  if (!manifest.ok())
    return core_error(ErrorCode::backup_missing, "unreadable manifest for " + std::string(batch_id) +
                                            ": " + manifest.error().message);
  return manifest;
}

Status write_manifest(const BackupStore& store, const Manifest& manifest) {
  // The target folder comes from the manifest's own batch_id, so that field must match the folder
  // the manifest was read from.
  return write_file_atomic(*store.roots, backup_manifest_path(store, manifest.batch_id).native(),
                           encode_manifest(manifest));
}

Expected<std::string> backup_original(const BackupStore& store, std::string_view batch_id,
                                      std::string_view item_id, const fs::path& original,
                                      const fs::path& place_path) {
  const AllowedRoots& roots = *store.roots;
  // Held to the end, file moves included, so that no other holder can pick the same index or
  // rewrite the manifest between the steps.
  std::lock_guard lock(*store.lock);
  const fs::path batch_dir = backup_batch_dir(store, batch_id);
  QM_TRY(guarded_create_dir_all(roots, batch_dir.native()));

  // Only an absent manifest starts a new one: replacing one that cannot be read would lose the
  // record of every original already in the batch.
  Manifest manifest;
  auto read = read_manifest(store, batch_id);
  if (read.ok()) {
    manifest = std::move(read).value();
  } else {
    QM_ASSIGN_OR_RETURN(bool exists,
                        guarded_lstat(roots, backup_manifest_path(store, batch_id).native()));
    if (exists) return std::move(read).error();
    manifest = Manifest{std::string(batch_id), unix_ms(std::chrono::system_clock::now()), {}};
  }

  // One past the highest index, not the count: entries 1 and 3 give 4, where counting would give 3
  // and collide. An empty manifest gives 1. The sum is 64-bit so that the largest index does not
  // wrap to 0 before the check below.
  std::uint64_t next = 1;
  for (const BackupEntry& e : manifest.entries)
    next = std::max<std::uint64_t>(next, std::uint64_t{e.index} + 1);
  // Refuse rather than wrap past the largest index a manifest can hold.
  if (next > std::numeric_limits<std::uint32_t>::max())
    return core_error(ErrorCode::io, batch_dir.native() + ": no free backup index");
  const auto index = static_cast<std::uint32_t>(next);

  const fs::path entry_dir = backup_entry_dir(store, batch_id, index);
  QM_TRY(guarded_create_dir_all(roots, entry_dir.native()));
  // Named by the original's last component as text (invalid UTF-8 replaced).
  const fs::path backup_path = entry_dir / path_text(original.filename());

  BackupEntry entry;
  entry.index = index;
  entry.item_id = std::string(item_id);
  entry.original_path = path_text(original);
  entry.backup_path = path_text(backup_path);
  // The size is extra information: when it cannot be read the member stays absent and the backup
  // goes on.
  if (auto meta = guarded_metadata(roots, original.native()); meta.ok())
    entry.original_size = meta->size;
  entry.step = kStepBackup;
  entry.owner = backup_owner(store);
  entry.place_path = path_text(place_path.empty() ? original : place_path);

  // Listed before it moves: a kill at any later moment leaves the original findable.
  manifest.entries.push_back(entry);
  // A failure here returns while the original is still in its place; at most an empty entry folder
  // stays behind.
  QM_TRY(write_manifest(store, manifest));
  crash_point("pending-written");

  // Declared outside the move so that it also covers the move back further down; without a journal
  // move_file gets a null pointer.
  std::optional<JournalTemps> temps;
  if (store.journal) temps.emplace(store.journal);
  // The move uses the original's native path, since the text form in the entry may have had bytes
  // replaced.
  if (MoveResult moved = move_file(roots, original.native(), backup_path.native(),
                                   temps ? &*temps : nullptr);
      !moved.ok()) {
    // Nothing moved; when the entry cannot be dropped now, start-up settlement drops it.
    manifest.entries.pop_back();
    (void)write_manifest(store, manifest);
    // Only the store's side of the move takes room.
    if (moved.is_errno(ENOSPC) || moved.is_errno(EDQUOT)) return disk_full_error(store.root.native());
    return moved.to_core_error(original.native());
  }
  crash_point("original-moved");

  // Changed only after the move has succeeded, so "place" in a manifest on disk means that the
  // original had reached the store.
  manifest.entries.back().step = kStepPlace;
  if (Status written = write_manifest(store, manifest); !written.ok()) {
    // This first error is what the caller gets, even when the move back succeeds.
    CoreError error = written.error();
    if (MoveResult back = move_file(roots, backup_path.native(), original.native(),
                                    temps ? &*temps : nullptr);
        back.ok()) {
      // Dropped only once the file is back: in the other order a failed move would leave a stored
      // original that no manifest lists.
      manifest.entries.pop_back();
      (void)write_manifest(store, manifest);
    } else {
      // The entry still lists it (step "backup"); start-up settlement moves it back.
      error.message += "; the original is kept at " + entry.backup_path + " (" +
                       back.to_core_error(original.native()).message + ")";
    }
    return error;
  }
  crash_point("entry-completed");
  return format_backup_id(batch_id, index);
}

Status complete_backup_entry(const BackupStore& store, std::string_view backup_id,
                             const fs::path& output, std::uint64_t output_size,
                             std::int64_t output_modified_at) {
  std::lock_guard lock(*store.lock);
  QM_ASSIGN_OR_RETURN(BackupId id, parse_backup_id(backup_id));
  QM_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(store, id.batch_id));
  for (BackupEntry& e : manifest.entries) {
    if (e.index != id.index) continue;
    e.output_path = path_text(output);
    e.output_size = output_size;
    e.output_modified_at = output_modified_at;
    // The three step members are cleared together, and encode_manifest then leaves them out. If
    // the write fails, the manifest on disk still shows the step under way.
    e.step.reset();
    e.owner.reset();
    e.place_path.reset();
    return write_manifest(store, manifest);
  }
  return core_error(ErrorCode::backup_missing, std::string(backup_id));
}

Status remove_backup_entry(const BackupStore& store, std::string_view backup_id) {
  const AllowedRoots& roots = *store.roots;
  std::lock_guard lock(*store.lock);
  QM_ASSIGN_OR_RETURN(BackupId id, parse_backup_id(backup_id));
  QM_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(store, id.batch_id));
  auto it = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                         [&](const BackupEntry& e) { return e.index == id.index; });
  if (it == manifest.entries.end()) return core_error(ErrorCode::backup_missing, std::string(backup_id));
  // Copied because the erase below invalidates the iterator. The erase touches only the manifest
  // in memory: the one on disk lists the entry until the final write, so a failed move can simply
  // return.
  const BackupEntry entry = *it;
  manifest.entries.erase(it);

  std::optional<JournalTemps> temps;
  if (store.journal) temps.emplace(store.journal);
  if (MoveResult moved = move_file(roots, entry.backup_path, entry.original_path,
                                   temps ? &*temps : nullptr);
      !moved.ok()) {
    // The entry keeps its step, so start-up settlement tries again.
    CoreError error = moved.to_core_error(entry.original_path);
    error.message += "; the original is kept at " + entry.backup_path;
    return error;
  }
  (void)guarded_remove_dir_all(roots, backup_entry_dir(store, id.batch_id, id.index).native());
  // The entry leaves the disk last, after the original is back. A folder that could not be removed
  // does not stop this.
  return write_manifest(store, manifest);
}

std::vector<std::string> list_batches(const BackupStore& store) {
  std::vector<std::string> names;
  auto listing = walk_allowed_dir(*store.roots, store.root.native());
  // The root is made by the first backup, so a listing that fails before then simply means no
  // batches.
  if (!listing.ok()) return names;
  // The listing is already in byte order of the names.
  for (const WalkEntry& e : *listing)
    if (e.is_dir && !e.name.starts_with('.')) names.push_back(e.name);
  return names;
}

std::size_t remove_stale_manifest_temps(const BackupStore& store, std::string_view batch_id,
                                        std::int64_t now_s) {
  constexpr std::string_view kPrefix = ".manifest.json.tmp-";
  auto listing = walk_allowed_dir(*store.roots, backup_batch_dir(store, batch_id).native());
  if (!listing.ok()) return 0;
  std::size_t removed = 0;
  for (const WalkEntry& e : *listing) {
    const std::string_view name = e.name;
    // The exact length leaves room for four characters after the prefix: ".manifest.json.tmp-1a2b"
    // goes on to the digit test, a longer name does not.
    if (!e.is_file || e.is_symlink || name.size() != kPrefix.size() + 4 ||
        !name.starts_with(kPrefix))
      continue;
    const std::string_view suffix = name.substr(kPrefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    // Asked afresh just before removal, for the modification time and because the entry may have
    // changed since the listing.
    auto meta = guarded_lstat_entry(*store.roots, e.path.native());
    // A file exactly kStaleTempSeconds old is removed; one a second younger may belong to a
    // rewrite still under way and stays.
    if (!meta.ok() || meta->type != FileType::kRegular ||
        meta->modified.seconds > now_s - kStaleTempSeconds)
      continue;
    if (guarded_remove_file(*store.roots, e.path.native()).ok()) ++removed;
  }
  return removed;
}

}  // namespace qm
