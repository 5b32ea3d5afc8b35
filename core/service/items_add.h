// The file list's four operations: itemsAdd (admit, walk, probe, insert and plan new files),
// itemsList, itemsClear and itemsRemove, with the pieces itemsAdd is built from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/allowed_roots.h"
#include "base/error.h"
#include "service/core_state.h"

namespace qm {

struct Core;

// The text under which a path is known in the path map: its lossy UTF-8 text, letter case kept
// (Linux names are case-sensitive).
std::string path_key(std::string_view path);

// Rebuilds the id index and the path map from the item list.
void reindex_items(CoreState& state);

// One file found by the collection stage.
struct FileEntry {
  std::string path;                     // resolved
  std::optional<std::string> rel_path;  // for files found in an added folder
  std::size_t source = 0;               // position of the added path it came from
};

// "scan-progress" throttle: the first report goes out at once, then at most one per 100 ms, and
// a final one when any report was considered.
class ScanProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Emit = std::function<void(std::uint32_t found)>;

  explicit ScanProgress(Emit emit, Clock now = &std::chrono::steady_clock::now);

  // Called after each file entry is appended, with the number collected so far.
  void entry_added(std::size_t found);
  // Called once after the last path.
  void finish(std::size_t found);

 private:
  Emit emit_;
  Clock now_;
  std::chrono::steady_clock::time_point last_;
  bool checked_ = false;
};

// Collection: each resolved path as a file, or its folder walked (files first, then the
// subfolders, each complete before the next, all in byte order of the names). Hidden entries,
// "Icon\r", "__MACOSX", symbolic links, packages inside folders and special files are skipped;
// folders that cannot be listed are skipped silently.
std::vector<FileEntry> collect_files(const AllowedRoots& roots,
                                     const std::vector<std::filesystem::path>& resolved,
                                     ScanProgress& progress);

// The probe thread count for `tasks` files: min(max(tasks, 1), online processors capped at 8).
unsigned probe_thread_count(std::size_t tasks);

// itemsAdd: replies the added items in walk order.
Expected<nlohmann::json> items_add(Core& core, const std::vector<std::string>& paths);
// itemsList: {"items", "plans", "results", "overrides"}, each in list order.
nlohmann::json items_list(Core& core);
// itemsClear: cancels every job, then empties the list; recipe and both id counters are kept.
void items_clear(Core& core);
// itemsRemove: cancels the jobs of the ids, removes their items and re-plans the rest. Unknown
// ids are ignored.
void items_remove(Core& core, const std::vector<std::string>& ids);

}  // namespace qm
