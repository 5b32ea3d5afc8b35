#include "service/items_add.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "fs/guarded_calls.h"
#include "model/plan.h"
#include "platform/background_priority.h"
#include "probe/magic.h"
#include "probe/probe.h"
#include "service/core.h"
#include "service/item_text.h"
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
// Rows one "scan-progress" brings at most: the page checks and lands each event's rows at once,
// so a batch goes out in pieces of this many.
constexpr std::size_t kRowsPerEvent = 100;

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
  // The threads an add probes and writes its rows on (and the probe programs they start) run as
  // background work: a big add yields the processors to the window drawing its rows. The caller
  // keeps its priority.
  const auto lowered = [&] {
    lower_to_background();
    guarded();
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned t = 0; t < count; ++t) {
    try {
      threads.emplace_back(lowered);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) guarded();
  for (std::thread& t : threads) t.join();
  return !faulted;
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

bool finished(const CoreState& state, const std::string& id) {
  const auto it = state.results.find(id);
  return it != state.results.end() &&
         (it->second.state == JobState::done || it->second.state == JobState::skipped);
}

// Puts probed items into the list a batch at a time, in walk order: the first batch above the
// first finished item, each later one right after the call's last item while that is listed,
// so the call's items stay one block. Keeps the reply: the records as JSON text, written straight
// from the items (a JSON object per item costs a score of allocations).
class Landing {
 public:
  explicit Landing(Core& core) : core_(core) { reply_ = "["; }

  // Inserts and plans the batch (probed items and their path keys, in walk order); items another
  // call listed meanwhile are dropped. With `event`, fills its items, plans and results.
  Status land(std::vector<Item> batch, std::vector<std::string> keys, ScanProgressEvent* event) {
    if (batch.empty()) return {};
    std::vector<Result> reconnected;
    if (std::any_of(batch.begin(), batch.end(), [](const Item& i) { return i.marker.has_value(); }))
      reconnected = reconnect_earlier_outputs(core_, batch);
    // The records are written into the reply before the items move into the list; those of
    // items another call listed meanwhile are taken out again below.
    std::vector<std::size_t> starts;
    starts.reserve(batch.size() + 1);
    reply_.reserve(reply_.size() + record_bytes(batch));
    for (const Item& item : batch) {
      if (reply_.size() > 1) reply_ += ',';
      starts.push_back(reply_.size());
      append_item_text(reply_, item);
    }
    starts.push_back(reply_.size());
    std::vector<nlohmann::json> records;
    if (event) {
      records.reserve(batch.size());
      for (const Item& item : batch) records.push_back(item_to_json(item));
    }

    // The batch's plans, with the folder listings made outside the lock.
    ReplanPass pass;
    {
      std::lock_guard lock(core_.state->lock);
      pass = prepare_replan_new(core_.state->state, batch);
    }
    run_replan(*core_.roots, pass);

    const std::size_t batch_size = batch.size();
    std::vector<bool> kept(batch_size, false);
    std::vector<std::string> kept_ids;
    std::vector<Plan> plans;
    std::vector<nlohmann::json> results;
    {
      std::lock_guard lock(core_.state->lock);
      CoreState& state = core_.state->state;
      const bool unchanged = state.revision == pass.revision;
      state.path_index.reserve(state.path_index.size() + batch.size());
      state.item_index.reserve(state.item_index.size() + batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!state.path_index.emplace(std::move(keys[i]), batch[i].id).second)
          continue;  // added meanwhile
        kept[i] = true;
        kept_ids.push_back(batch[i].id);
      }
      const bool planned = unchanged && kept_ids.size() == batch.size();
      // The pass points into `batch`: its plans are stored before the items move.
      if (planned) commit_replan(state, pass);
      if (kept_ids.size() != batch.size()) {
        std::size_t to = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (!kept[i]) continue;
          if (to != i) batch[to] = std::move(batch[i]);
          ++to;
        }
        batch.resize(to);
      }
      auto at = state.items.end();
      const auto last = last_ ? state.item_index.find(*last_) : state.item_index.end();
      if (last != state.item_index.end())
        at = state.items.begin() + static_cast<std::ptrdiff_t>(last->second + 1);
      else
        at = std::find_if(state.items.begin(), state.items.end(),
                          [&](const Item& item) { return finished(state, item.id); });
      const std::size_t first = static_cast<std::size_t>(at - state.items.begin());
      if (state.items.empty())
        state.items = std::move(batch);
      else
        state.items.insert(at, std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
      // The path map already holds the new keys; positions move from `first` on.
      for (std::size_t i = first; i < state.items.size(); ++i)
        state.item_index[state.items[i].id] = i;
      for (Result& r : reconnected) {
        if (!state.item_index.count(r.id)) continue;
        if (event) results.push_back(serialize_result(r));
        std::string id = r.id;
        state.results.insert_or_assign(std::move(id), std::move(r));
      }
      if (!planned && !kept_ids.empty()) {
        const std::set<std::string> ids(kept_ids.begin(), kept_ids.end());
        replan_items(core_, state, &ids);
      }
      if (!kept_ids.empty()) last_ = kept_ids.back();
      if (event) plans = plans_for_ids(state, kept_ids);
    }
    if (std::find(kept.begin(), kept.end(), false) != kept.end()) drop_records(kept, starts);
    for (std::size_t i = 0; event && i < batch_size; ++i)
      if (kept[i]) event->items.push_back(std::move(records[i]));
    if (event) {
      event->plans.reserve(plans.size());
      for (const Plan& plan : plans) event->plans.push_back(plan_to_json(plan));
      event->results = std::move(results);
    }
    return {};
  }

  // The reply's text: a JSON array of the records of the items put in the list.
  std::string take_reply() {
    reply_ += ']';
    return std::move(reply_);
  }

 private:
  // About the bytes the batch's records take, so that the reply grows once a batch.
  static std::size_t record_bytes(const std::vector<Item>& batch) {
    std::size_t bytes = 0;
    for (const Item& item : batch)
      bytes += 320 + item.path.size() + item.dir.size() + item.name.size() +
               (item.rel_path ? item.rel_path->size() : 0);
    return bytes;
  }

  // Takes the records of the items not kept back out of the reply; `starts` holds where each
  // record of the batch begins, and the reply's end last.
  void drop_records(const std::vector<bool>& kept, const std::vector<std::size_t>& starts) {
    const std::size_t n = kept.size();
    std::size_t to = starts[0] > 1 ? starts[0] - 1 : starts[0];  // before the batch's comma
    for (std::size_t i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      const std::size_t from = starts[i];
      const std::size_t end = i + 1 < n ? starts[i + 1] - 1 : starts[n];
      if (to > 1) reply_[to++] = ',';
      std::memmove(reply_.data() + to, reply_.data() + from, end - from);
      to += end - from;
    }
    reply_.resize(to);
  }

  Core& core_;
  std::optional<std::string> last_;
  std::string reply_;
};

// Stage 4 with the insertion: the tasks probed on up to eight threads. Every 250 ms a
// "scan-progress" goes out with the tasks taken so far (a worker takes its next task once the
// last is probed), and the items probed from the last batch on without a gap are put in the
// list and sent with it. The last batch is sent too when one was, or when it is bigger than one
// event takes, so the page never takes a big add's rows in one piece. Once the token is set no further task starts and running ffprobes are
// killed; tasks never started or cut are not added.
class Prober {
 public:
  Prober(Core& core, std::vector<ProbeTask>& tasks, std::vector<std::string>& keys, Landing& landing)
      : core_(core), tasks_(tasks), keys_(keys), landing_(landing), items_(tasks.size()),
        done_(new std::atomic<bool>[tasks.size()]()) {}

  // Probes every task and puts what was probed in the list. Fails when a probe thread or a
  // batch failed; batches put in the list before stay.
  Status run(const CancelToken& cancel) {
    start_ticks();
    const bool ok = run_parallel(probe_thread_count(tasks_.size()), [&] {
      try {
        scan_probe_worker(tasks_, next_, items_, *core_.roots, core_.tools, cancel,
                          kMediaProbeTimeout, done_.get());
      } catch (...) {
        next_ = tasks_.size();  // the others stop early
        throw;
      }
    });
    stop_ticks();
    if (!ok) return core_error(ErrorCode::internal, "a probe thread failed");
    QM_TRY(status_);
    // The rest, sent as rows when earlier ones were or when they are more than one event's.
    ScanProgressEvent event;
    event.found = count(tasks_.size());
    event.probed = count(tasks_.size());
    const bool send = core_.events && (sent_ || tasks_.size() - landed_ > kRowsPerEvent);
    QM_TRY(land_upto(tasks_.size(), send ? &event : nullptr, true));
    if (send && !event.items.empty()) emit_rows(std::move(event));
    return {};
  }

  std::size_t probed() const { return probed_; }

 private:
  static std::uint32_t count(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  }

  // Lands the probed tasks from `landed_` to `end` (all of them final). `last`: no probe thread
  // runs any more.
  Status land_upto(std::size_t end, ScanProgressEvent* event, bool last = false) {
    std::vector<Item> batch;
    std::vector<std::string> keys;
    if (last && landed_ == 0 && end == items_.size() &&
        std::none_of(items_.begin(), items_.end(), [](const Item& i) { return i.id.empty(); })) {
      // Everything at once (no batch went before): the slots themselves are the batch.
      batch.swap(items_);
      keys.swap(keys_);
      landed_ = end;
      probed_ += batch.size();
      return landing_.land(std::move(batch), std::move(keys), event);
    }
    batch.reserve(end - landed_);
    keys.reserve(end - landed_);
    for (; landed_ < end; ++landed_) {
      if (items_[landed_].id.empty()) continue;
      batch.push_back(std::move(items_[landed_]));
      keys.push_back(std::move(keys_[landed_]));
    }
    probed_ += batch.size();
    return landing_.land(std::move(batch), std::move(keys), event);
  }

  void tick() {
    std::size_t end = landed_;
    while (end < tasks_.size() && done_[end].load(std::memory_order_acquire)) ++end;
    ScanProgressEvent event;
    event.found = count(tasks_.size());
    event.probed = count(std::min(next_.load(), tasks_.size()));
    if (status_.ok()) {
      status_ = land_upto(end, &event);
      if (!event.items.empty()) sent_ = true;
    }
    emit_rows(std::move(event));
  }

  // Sends the event, its rows split over as many events as kRowsPerEvent asks.
  void emit_rows(ScanProgressEvent event) {
    std::size_t from = 0;
    while (event.items.size() - from > kRowsPerEvent) {
      ScanProgressEvent part;
      part.found = event.found;
      part.probed = event.probed;
      const auto take = [&](std::vector<nlohmann::json>& all, std::vector<nlohmann::json>& out,
                            std::size_t to) {
        const auto at = [&](std::size_t n) {
          return all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size()));
        };
        out.assign(std::make_move_iterator(at(from)), std::make_move_iterator(at(to)));
      };
      take(event.items, part.items, from + kRowsPerEvent);
      take(event.plans, part.plans, from + kRowsPerEvent);
      // Results go with the first piece.
      if (from == 0) part.results = std::move(event.results);
      core_.events->emit(std::move(part));
      from += kRowsPerEvent;
    }
    if (from > 0) {
      event.items.erase(event.items.begin(), event.items.begin() + static_cast<std::ptrdiff_t>(from));
      event.plans.erase(event.plans.begin(),
                        event.plans.begin() +
                            static_cast<std::ptrdiff_t>(std::min(from, event.plans.size())));
      event.results.clear();
    }
    core_.events->emit(std::move(event));
  }

  void start_ticks() {
    if (!core_.events || tasks_.empty()) return;
    try {
      thread_ = std::thread([this] {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, kProbeProgressInterval, [this] { return stop_; })) {
          lock.unlock();
          tick();
          lock.lock();
        }
      });
    } catch (const std::system_error&) {
    }
  }

  void stop_ticks() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Core& core_;
  std::vector<ProbeTask>& tasks_;
  std::vector<std::string>& keys_;
  Landing& landing_;
  std::vector<Item> items_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<std::size_t> next_{0};
  std::size_t landed_ = 0;  // tasks before it are in the list (or were not probed)
  std::size_t probed_ = 0;
  bool sent_ = false;       // a batch went out with an event
  Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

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

Expected<std::string> items_add_text(Core& core, const std::vector<std::string>& paths) {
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
    // Views of the keys kept so far: `keys` is reserved whole, so they never move.
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    tasks.reserve(entries.size());
    keys.reserve(entries.size());
    std::map<std::size_t, std::string> root_ids;  // added path -> its root id in this call
    for (FileEntry& e : entries) {
      keys.push_back(path_key(e.path));
      if (state.path_index.count(keys.back()) || !seen.insert(keys.back()).second) {
        keys.pop_back();
        continue;
      }
      std::optional<std::string> root_id;
      if (e.rel_path) {
        auto it = root_ids.find(e.source);
        if (it == root_ids.end())
          it = root_ids.emplace(e.source, numbered_id('r', state.next_root_number++)).first;
        root_id = it->second;
      }
      tasks.push_back(ProbeTask{std::move(e.path), numbered_id('i', state.next_item_number++),
                                std::move(root_id), std::move(e.rel_path)});
    }
  }
  std::vector<FileEntry>().swap(entries);  // its memory serves the probe's allocations

  Landing landing(core);
  Prober prober(core, tasks, keys, landing);
  QM_TRY(prober.run(scan.token()));
  if (end != ScanEnd::stopped && scan.token().is_cancelled())
    progress.finish(prober.probed(), ScanEnd::stopped);

  return landing.take_reply();
}

Expected<nlohmann::json> items_add(Core& core, const std::vector<std::string>& paths) {
  QM_ASSIGN_OR_RETURN(const std::string text, items_add_text(core, paths));
  return nlohmann::json::parse(text);
}

}  // namespace qm
