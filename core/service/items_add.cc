#include "service/items_add.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "fs/guarded_calls.h"
#include "model/plan.h"
#include "probe/magic.h"
#include "probe/probe.h"
#include "service/core.h"
#include "service/reconnect.h"
#include "service/replan.h"
#include "fs/walk.h"
#include "service/worker_count.h"
#include "base/lossy_utf8.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr auto kProbeProgressInterval = std::chrono::milliseconds(250);
constexpr unsigned kMaxProbeThreads = 8;

// "i12", "r3": a prefix letter and a counter value.
std::string numbered_id(char prefix, std::uint64_t number) {
  std::string id(1, prefix);
  id += std::to_string(number);
  return id;
}

bool skipped_name(std::string_view name) {
  return name.empty() || name.front() == '.' || name == "Icon\r" || name == "__MACOSX";
}

// What a walk has collected: every file, and those of no format's extension.
struct WalkCount {
  std::size_t found = 0;
  std::size_t foreign = 0;
};

// A name whose extension some format or probe row claims.
bool media_name(std::string_view name) {
  const std::string ext = extension_of(name);
  return is_format_extension(ext) || media_extension_row(ext) || is_image_only_extension(ext);
}

// The walk's stop: the token set, or a cap reached.
bool walk_stops(const ScanLimits& limits, const WalkCount& count, ScanEnd& end) {
  if (limits.cancel && limits.cancel->is_cancelled()) {
    end = ScanEnd::stopped;
  } else if (count.found >= limits.max_files || count.foreign >= limits.max_foreign) {
    end = ScanEnd::limit;
  }
  return end != ScanEnd::complete;
}

// Walks one added folder with an explicit stack, so deep trees cost no call depth.
void walk_folder(const AllowedRoots& roots, const std::filesystem::path& folder,
                 std::size_t source, std::vector<FileEntry>& out, ScanProgress& progress,
                 const ScanLimits& limits, WalkCount& count, ScanEnd& end) {
  std::vector<std::pair<std::filesystem::path, std::string>> stack;
  stack.emplace_back(folder, lossy_utf8(folder.filename().native()));
  std::vector<std::pair<std::filesystem::path, std::string>> set_aside;
  while (!stack.empty()) {
    if (walk_stops(limits, count, end)) return;
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    if (on_kernel_file_system(dir.native())) continue;
    auto listing = walk_allowed_dir(roots, dir.native());
    if (!listing.ok()) continue;
    set_aside.clear();
    for (WalkEntry& e : *listing) {
      if (skipped_name(e.name) || e.is_symlink) continue;
      std::string entry_rel = rel + "/" + e.name;
      if (e.is_dir) {
        if (!is_package_name(e.name)) set_aside.emplace_back(std::move(e.path), std::move(entry_rel));
      } else if (e.is_file) {
        if (walk_stops(limits, count, end)) return;
        if (!media_name(e.name)) ++count.foreign;
        out.push_back(FileEntry{std::move(e.path).native(), std::move(entry_rel), source});
        count.found = out.size();
        progress.entry_added(out.size());
      }
    }
    for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// Stage 1: every path absolute, resolved and admitted with its parent folder.
Expected<std::vector<std::filesystem::path>> admit_paths(AllowedRoots& roots,
                                                         const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> resolved;
  resolved.reserve(paths.size());
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/')
      return core_error(ErrorCode::invalid_args, "not an absolute path: " + p);
    QM_ASSIGN_OR_RETURN(std::filesystem::path r, resolve_path(p));
    QM_TRY(add_allowed_root(roots, r.native()));
    if (r.has_relative_path()) QM_TRY(add_allowed_root(roots, r.parent_path().native()));
    resolved.push_back(std::move(r));
  }
  return resolved;
}

// Runs `body` on up to `count` threads and waits for them. When no thread can be started the
// caller runs it itself; the bodies share their work through an atomic index, so fewer threads
// only take longer. Returns false when a body threw.
bool run_parallel(unsigned count, const std::function<void()>& body) {
  std::atomic<bool> faulted{false};
  const auto guarded = [&] {
    try {
      body();
    } catch (...) {
      faulted = true;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned t = 0; t < count; ++t) {
    try {
      threads.emplace_back(guarded);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) guarded();
  for (std::thread& t : threads) t.join();
  return !faulted;
}

// While the probe runs, a "scan-progress" every 250 ms with the tasks taken so far (a worker
// takes its next task once the last is probed). Without a thread for it, no such events.
class ProbeProgress {
 public:
  ProbeProgress(Core& core, std::size_t total, const std::atomic<std::size_t>& next) {
    if (!core.events || total == 0) return;
    emit_ = [&core](ScanProgressEvent event) { core.events->emit(std::move(event)); };
    const auto count = [](std::size_t n) {
      return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    };
    try {
      thread_ = std::thread([this, &next, total, count] {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, kProbeProgressInterval, [this] { return done_; })) {
          lock.unlock();
          emit_(ScanProgressEvent{count(total), {}, {}, count(std::min(next.load(), total))});
          lock.lock();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  ~ProbeProgress() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ProbeProgress(const ProbeProgress&) = delete;
  ProbeProgress& operator=(const ProbeProgress&) = delete;

 private:
  ScanProgress::Emit emit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Stage 4: the tasks probed on up to eight threads, back in task order. Once the token is set
// no further task starts and running ffprobes are killed; the items of tasks never started or
// cut keep an empty id.
Expected<std::vector<Item>> probe_tasks(Core& core, const std::vector<ProbeTask>& tasks,
                                        const CancelToken& cancel) {
  std::vector<Item> items(tasks.size());
  std::atomic<std::size_t> next{0};
  const ProbeProgress ticks(core, tasks.size(), next);
  const bool ok = run_parallel(probe_thread_count(tasks.size()), [&] {
    try {
      scan_probe_worker(tasks, next, items, *core.roots, core.tools, cancel);
    } catch (...) {
      next = tasks.size();  // the others stop early
      throw;
    }
  });
  if (!ok) return core_error(ErrorCode::internal, "a probe thread failed");
  return items;
}

// The items and path keys of the probes that ran, in order (all of them unless stopped).
void keep_probed(std::vector<Item>& items, std::vector<std::string>& keys) {
  std::size_t to = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id.empty()) continue;
    if (to != i) {
      items[to] = std::move(items[i]);
      keys[to] = std::move(keys[i]);
    }
    ++to;
  }
  items.resize(to);
  keys.resize(to);
}

// The note of a scan that ended before its walk did.
void add_note(ScanProgressEvent& event, ScanEnd end) {
  if (end == ScanEnd::limit) {
    event.note = "scanLimit";
    event.message = "only the first " + std::to_string(event.found) +
                    " files were added; add the folders inside one at a time";
  } else if (end == ScanEnd::stopped) {
    event.note = "scanStopped";
    event.message = "stopped: only the files probed before the stop were added";
  }
}

// The JSON records of the items, made on as many threads as the probe used.
Expected<std::vector<nlohmann::json>> item_records(const std::vector<Item>& items) {
  std::vector<nlohmann::json> records(items.size());
  constexpr std::size_t kChunk = 256;
  std::atomic<std::size_t> next{0};
  const bool ok = run_parallel(probe_thread_count(items.size() / kChunk), [&] {
    for (std::size_t begin = next.fetch_add(kChunk); begin < items.size();
         begin = next.fetch_add(kChunk)) {
      const std::size_t end = std::min(items.size(), begin + kChunk);
      for (std::size_t i = begin; i < end; ++i) records[i] = item_to_json(items[i]);
    }
  });
  if (!ok) return core_error(ErrorCode::internal, "writing the item records failed");
  return records;
}

bool finished(const CoreState& state, const std::string& id) {
  const auto it = state.results.find(id);
  return it != state.results.end() &&
         (it->second.state == JobState::done || it->second.state == JobState::skipped);
}

}  // namespace

std::string path_key(std::string_view path) { return lossy_utf8(path); }

void reindex_items(CoreState& state) {
  state.item_index.clear();
  state.path_index.clear();
  for (std::size_t i = 0; i < state.items.size(); ++i) {
    const Item& item = state.items[i];
    state.item_index[item.id] = i;
    state.path_index[path_key(item.path)] = item.id;
  }
}

ScanProgress::ScanProgress(Emit emit, Clock now)
    : emit_(std::move(emit)), now_(std::move(now)), last_(now_() - std::chrono::seconds(1)) {}

void ScanProgress::entry_added(std::size_t found) {
  checked_ = true;
  const auto t = now_();
  if (t - last_ < kProgressInterval) return;
  last_ = t;
  if (emit_)
    emit_(ScanProgressEvent{static_cast<std::uint32_t>(std::min<std::size_t>(found, UINT32_MAX))});
}

void ScanProgress::finish(std::size_t found, ScanEnd end) {
  if (!emit_ || (!checked_ && end == ScanEnd::complete)) return;
  ScanProgressEvent event{static_cast<std::uint32_t>(std::min<std::size_t>(found, UINT32_MAX))};
  add_note(event, end);
  emit_(std::move(event));
}

std::vector<FileEntry> collect_files(const AllowedRoots& roots,
                                     const std::vector<std::filesystem::path>& resolved,
                                     ScanProgress& progress, const ScanLimits& limits,
                                     ScanEnd* end_out) {
  std::vector<FileEntry> out;
  ScanEnd end = ScanEnd::complete;
  WalkCount count;
  for (std::size_t k = 0; k < resolved.size() && end == ScanEnd::complete; ++k) {
    count.found = out.size();
    if (walk_stops(limits, count, end)) break;
    const std::filesystem::path& path = resolved[k];
    auto meta = guarded_metadata(roots, path.native());
    if (!meta.ok()) {
      out.push_back(FileEntry{path.native(), std::nullopt, k});  // the probe says why
      continue;
    }
    if (meta->type != FileType::kDirectory ||
        is_package_name(lossy_utf8(path.filename().native()))) {
      out.push_back(FileEntry{path.native(), std::nullopt, k});
      progress.entry_added(out.size());
      continue;
    }
    walk_folder(roots, path, k, out, progress, limits, count, end);
  }
  progress.finish(out.size(), end);
  if (end_out) *end_out = end;
  return out;
}

unsigned probe_thread_count(std::size_t tasks) {
  const unsigned workers = std::min(worker_count(), kMaxProbeThreads);
  return static_cast<unsigned>(std::min<std::size_t>(std::max<std::size_t>(tasks, 1), workers));
}

Expected<nlohmann::json> items_add(Core& core, const std::vector<std::string>& paths) {
  QM_ASSIGN_OR_RETURN(const auto resolved, admit_paths(*core.roots, paths));

  const ScanTokenScope scan(core.scans);
  ScanProgress progress([&core](ScanProgressEvent event) {
    if (core.events) core.events->emit(std::move(event));
  });
  ScanEnd end = ScanEnd::complete;
  std::vector<FileEntry> entries = collect_files(
      *core.roots, resolved, progress, ScanLimits{&scan.token()}, &end);

  // Stage 3: new files only, with their ids.
  std::vector<ProbeTask> tasks;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(core.state->lock);
    CoreState& state = core.state->state;
    std::unordered_set<std::string> seen;
    seen.reserve(entries.size());
    tasks.reserve(entries.size());
    keys.reserve(entries.size());
    std::map<std::size_t, std::string> root_ids;  // added path -> its root id in this call
    for (FileEntry& e : entries) {
      std::string key = path_key(e.path);
      if (state.path_index.count(key) || !seen.insert(key).second) continue;
      std::optional<std::string> root_id;
      if (e.rel_path) {
        auto it = root_ids.find(e.source);
        if (it == root_ids.end())
          it = root_ids.emplace(e.source, numbered_id('r', state.next_root_number++)).first;
        root_id = it->second;
      }
      tasks.push_back(ProbeTask{std::move(e.path), numbered_id('i', state.next_item_number++),
                                std::move(root_id), std::move(e.rel_path)});
      keys.push_back(std::move(key));
    }
  }
  entries.clear();

  QM_ASSIGN_OR_RETURN(std::vector<Item> probed, probe_tasks(core, tasks, scan.token()));
  tasks.clear();
  keep_probed(probed, keys);
  if (end != ScanEnd::stopped && scan.token().is_cancelled())
    progress.finish(probed.size(), ScanEnd::stopped);

  std::vector<Result> reconnected;
  const bool any_marker =
      std::any_of(probed.begin(), probed.end(), [](const Item& i) { return i.marker.has_value(); });
  if (any_marker) reconnected = reconnect_earlier_outputs(core, probed);

  // The reply's records, made before the lock is taken.
  QM_ASSIGN_OR_RETURN(std::vector<nlohmann::json> records, item_records(probed));

  // The new items' plans, with the folder listings made outside the lock.
  ReplanPass pass;
  {
    std::lock_guard lock(core.state->lock);
    pass = prepare_replan_new(core.state->state, probed);
  }
  run_replan(*core.roots, pass);

  // Stage 6: insert above the first finished item, then store the plans of the new ones (made
  // again under the lock when the list changed meanwhile).
  std::vector<bool> kept(probed.size(), false);
  {
    std::lock_guard lock(core.state->lock);
    CoreState& state = core.state->state;
    const bool unchanged = state.revision == pass.revision;
    std::size_t kept_count = 0;
    state.path_index.reserve(state.path_index.size() + probed.size());
    state.item_index.reserve(state.item_index.size() + probed.size());
    for (std::size_t i = 0; i < probed.size(); ++i) {
      if (!state.path_index.emplace(std::move(keys[i]), probed[i].id).second)
        continue;  // added meanwhile
      kept[i] = true;
      ++kept_count;
    }
    const bool planned = unchanged && kept_count == probed.size();
    // The pass points into `probed`: its plans are stored before the items move.
    if (planned) commit_replan(state, pass);
    std::set<std::string> kept_ids;  // the items to plan again, when the pass cannot be used
    if (!planned)
      for (std::size_t i = 0; i < probed.size(); ++i)
        if (kept[i]) kept_ids.insert(probed[i].id);
    // Items added meanwhile by another call are dropped from the block first.
    if (kept_count != probed.size()) {
      std::size_t to = 0;
      for (std::size_t i = 0; i < probed.size(); ++i) {
        if (!kept[i]) continue;
        if (to != i) probed[to] = std::move(probed[i]);
        ++to;
      }
      probed.resize(to);
    }
    const auto at = std::find_if(state.items.begin(), state.items.end(),
                                 [&](const Item& item) { return finished(state, item.id); });
    const std::size_t first = static_cast<std::size_t>(at - state.items.begin());
    if (state.items.empty())
      state.items = std::move(probed);
    else
      state.items.insert(at, std::make_move_iterator(probed.begin()),
                         std::make_move_iterator(probed.end()));
    // The path map already holds the new keys; positions move from `first` on.
    for (std::size_t i = first; i < state.items.size(); ++i)
      state.item_index[state.items[i].id] = i;
    for (Result& r : reconnected) {
      if (state.item_index.count(r.id)) {
        std::string id = r.id;
        state.results.insert_or_assign(std::move(id), std::move(r));
      }
    }
    if (!planned && !kept_ids.empty()) replan_items(core, state, &kept_ids);
  }
  nlohmann::json reply = nlohmann::json::array();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (kept[i]) reply.push_back(std::move(records[i]));
  return reply;
}

}  // namespace qm
