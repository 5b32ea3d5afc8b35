// A backup batch's manifest.json: what every stored original was, where it lies, and what the
// output that replaced it looked like.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// One stored original. Optional members are left out of the file when absent.
struct BackupEntry {
  std::uint32_t index = 0;  // from 1; names the entry's folder
  std::string item_id;
  std::string original_path;  // as text, invalid UTF-8 replaced
  std::string backup_path;    // root/batch/index/name
  std::optional<std::uint64_t> original_size;
  std::optional<std::string> output_path;
  std::optional<std::uint64_t> output_size;
  std::optional<std::int64_t> output_modified_at;  // Unix ms
  std::optional<std::string> restored_at;          // UTC text YYYY-MM-DDTHH:MM:SSZ
  // A step under way, written before its first file moves and cleared when it ends; an entry
  // with a step whose owner has ended is settled from what is on disk (settle_backups).
  std::optional<std::string> step;         // kStepBackup, kStepPlace or kStepRestore
  std::optional<std::string> owner;        // the journal file of the process taking the step
  std::optional<std::string> place_path;   // where the output goes (backup and place steps)
  std::optional<std::string> restore_tmp;  // where restore moves the output aside

  bool operator==(const BackupEntry&) const = default;
};

// Steps: the original is being moved into the store; it is stored and the output is being placed
// or recorded; restore is bringing it back.
inline constexpr const char* kStepBackup = "backup";
inline constexpr const char* kStepPlace = "place";
inline constexpr const char* kStepRestore = "restore";

struct Manifest {
  std::string batch_id;
  std::int64_t created_at = 0;  // Unix ms of the batch's first backup
  std::vector<BackupEntry> entries;  // in the order they were added

  bool operator==(const Manifest&) const = default;
};

// The file's bytes: two-space indentation, members in declaration order, no final line break.
std::string encode_manifest(const Manifest& manifest);

// Reads a manifest in any member order, ignoring unknown members; the error is the reader's
// text ("duplicate field `x`", "missing field `x`", ...), to be wrapped by the caller.
Expected<Manifest> decode_manifest(std::string_view text);

}  // namespace qm
