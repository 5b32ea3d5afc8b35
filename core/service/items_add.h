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
#include "base/cancel_token.h"
#include "base/error.h"
#include "quillmark/events.h"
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

// Files one itemsAdd collects. Past it the walk ends, the files found so far are probed and
// added, and the last "scan-progress" says so: a whole disk added by mistake ends in about a
// minute instead of hours. 50,000 items are five times a large photo library's year and keep the
// reply's records near 25 MB.
inline constexpr std::size_t kMaxScanFiles = 50'000;

// Files of one walk whose extension no format claims (source code, system files). Each costs a
// probe (about 1 ms of a loaded core: the first 50,000 files of "/" took 48 to 84 s on one) and
// none can be made smaller; a folder holding this many is no media library but a whole disk
// added by mistake, so the walk ends there with the files found.
inline constexpr std::size_t kMaxScanForeignFiles = 10'000;

// How a collection ended.
enum class ScanEnd : std::uint8_t { complete, limit, stopped };

// What bounds a collection: the call's cancel token (none: never stopped), the file cap and the
// cap on walked files of no format's extension.
struct ScanLimits {
  const CancelToken* cancel = nullptr;
  std::size_t max_files = kMaxScanFiles;
  std::size_t max_foreign = kMaxScanForeignFiles;
};

// "scan-progress" throttle: the first report goes out at once, then at most one per 100 ms, and
// a final one when any report was considered or the scan ended early (with its note).
class ScanProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Emit = std::function<void(ScanProgressEvent)>;

  explicit ScanProgress(Emit emit, Clock now = &std::chrono::steady_clock::now);

  // Called after each file entry is appended, with the number collected so far.
  void entry_added(std::size_t found);
  // Called once after the last path, or when the walk ended early.
  void finish(std::size_t found, ScanEnd end = ScanEnd::complete);

 private:
  Emit emit_;
  Clock now_;
  std::chrono::steady_clock::time_point last_;
  bool checked_ = false;
};

// Collection: each resolved path as a file, or its folder walked (files first, then the
// subfolders, each complete before the next, all in byte order of the names). Hidden entries,
// "Icon\r", "__MACOSX", symbolic links, packages inside folders, special files and folders on
// the kernel's own file systems (/proc, /sys, /dev) are skipped; folders that cannot be listed
// are skipped silently. Ends early, with what it found, at either cap or once the token is set;
// `end` says how it ended.
std::vector<FileEntry> collect_files(const AllowedRoots& roots,
                                     const std::vector<std::filesystem::path>& resolved,
                                     ScanProgress& progress, const ScanLimits& limits = {},
                                     ScanEnd* end = nullptr);

// The probe thread count for `tasks` files: min(max(tasks, 1), online processors capped at 8).
unsigned probe_thread_count(std::size_t tasks);

// itemsAdd: replies the added items in walk order. Stopped (`stop` of every job, itemsClear, the
// core's exit) while walking or probing, it adds the files probed so far.
Expected<nlohmann::json> items_add(Core& core, const std::vector<std::string>& paths);
// The same reply as its compact JSON text (dump_json's), written without building the JSON.
Expected<std::string> items_add_text(Core& core, const std::vector<std::string>& paths);
// itemsList: {"items", "plans", "results", "overrides"}, each in list order.
nlohmann::json items_list(Core& core);
// itemsClear: cancels every job and scan, then empties the list; recipe and both id counters are
// kept.
void items_clear(Core& core);
// itemsRemove: cancels the jobs of the ids, removes their items and re-plans the rest. Unknown
// ids are ignored.
void items_remove(Core& core, const std::vector<std::string>& ids);

}  // namespace qm
