// This process's journal of temporary files: the hidden temporary output and the scratch folder
// of every running job, kept in "<data>/journal/<pid>-<xxxx><xxxx>.json" so that a later start
// can remove what a crashed process left behind.
//
// Files of one journal (same stem): "<stem>.json" (the current body, replaced whole by a
// rename and flushed), "<stem>.json.new" (a rewrite in progress; "<stem>.<xxxx>.json.new" when
// that name was taken) and "<stem>.lock" (empty; its open
// descriptor holds an exclusive flock for as long as the journal has entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/allowed_roots.h"
#include "fs/file_moves.h"
#include "platform/unique_fd.h"
#include "base/error.h"

namespace qm {

class Journal {
 public:
  // One job's temporary files, as the job chose them.
  struct Entry {
    fs::path tmp;      // ".{name}.quillmark-{xxxx}.tmp" beside the destination
    fs::path scratch;  // a folder directly in the core's scratch folder

    bool operator==(const Entry&) const = default;
  };

  // The journal file's whole content: {"pid":...,"entries":[{"tmp":...,"scratch":...},...]}.
  struct Body {
    std::uint32_t pid = 0;
    std::vector<Entry> entries;

    bool operator==(const Body&) const = default;
  };

  Journal(fs::path file_path, SharedRoots roots);
  ~Journal() = default;  // closes the lock descriptor; the files stay
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // "<data>/journal/<stem>.json".
  const fs::path& file_path() const { return file_path_; }

  // Inserts (or replaces) the entry under `key` and rewrites the file. On failure nothing is
  // recorded: the journal holds what it held before (its lock file goes when that is nothing).
  Status record(const std::string& key, Entry entry);
  // The same, already claimed: the exit path leaves it alone (a file being moved or restored).
  Status record_claimed(const std::string& key, Entry entry);

  // Marks the entry claimed (the job is about to place its output). False when the exit path
  // has abandoned it; true for a key that is not recorded.
  bool claim(const std::string& key);

  // Drops the entry and, when it was present, rewrites the file; a failed rewrite is ignored.
  void remove(const std::string& key);

  // Exit path, when the queue did not become idle: every entry neither claimed nor abandoned is
  // marked abandoned and its temporary output and scratch folder are removed. The file is left
  // as it is for the next start's housekeeping.
  void abandon_unclaimed();

  // Entries in key order (for tests and diagnostics).
  std::vector<Entry> entries() const;

 private:
  struct Slot {
    Entry entry;
    bool claimed = false;
    bool abandoned = false;
  };

  // record and record_claimed.
  Status put(const std::string& key, Slot slot);
  // write_journal: the caller holds mu_.
  Status write_locked();

  const fs::path file_path_;
  const SharedRoots roots_;

  mutable std::mutex mu_;  // journal_lock: the entries and every rewrite
  std::map<std::string, Slot> slots_;

  std::mutex lock_fd_mu_;  // taken inside mu_
  UniqueFd lock_fd_;       // held from the first write until the journal is empty
};

using SharedJournal = std::shared_ptr<Journal>;

// Records a temporary file (of a move or a restore) as a journal entry of its own, claimed,
// with no scratch folder; keyed by the temporary's name.
class JournalTemps final : public TempRecorder {
 public:
  explicit JournalTemps(SharedJournal journal) : journal_(std::move(journal)) {}
  Status record(const fs::path& tmp) override;
  void forget(const fs::path& tmp) override;

 private:
  SharedJournal journal_;
};

// The journal of this process under `data_folder` ("journal" folder, name "<pid>-<xxxx><xxxx>
// .json"). Touches nothing on disk.
SharedJournal open_journal(const fs::path& data_folder, SharedRoots roots);

// claim_journal_entry as the worker calls it.
inline bool claim_journal_entry(Journal& journal, const std::string& key) {
  return journal.claim(key);
}

// "<stem>.json" -> "<stem>.lock" / "<stem>.json.new".
fs::path journal_lock_path(const fs::path& journal_path);
fs::path journal_rewrite_path(const fs::path& journal_path);

// Compact JSON, keys in the order pid, entries / tmp, scratch.
std::string encode_journal_body(const Journal::Body& body);
// Reads a journal file's content; "invalid_args" with the reader's text when it is not a body.
Expected<Journal::Body> decode_journal_body(std::string_view text);

// Removes the entry's temporary output (only when its name has the hidden-temporary shape, or is
// restore's ".{name}.quillmark-restore-{xxxx}", and it is a regular file) and its scratch folder (only directly inside `scratch_root` when one is
// given). Returns how many of the two were removed; never fails.
std::size_t remove_stale_temps(const AllowedRoots& roots, const Journal::Entry& entry,
                               const std::optional<fs::path>& scratch_root);

// A temporary file nobody wrote to for this long is no longer in use: its writer (a job, a
// move, a manifest rewrite) touches it within moments of making it.
inline constexpr std::int64_t kStaleTempSeconds = 60;

// ".{name}.quillmark-{four lowercase hexadecimal digits}.tmp", the exact name the worker and
// cross-device moves give their hidden temporaries.
bool is_hidden_temp_name(std::string_view name);

// Removes from `folder` every regular file whose name is_hidden_temp_name, that `in_use`
// (canonical paths) does not list and that was last modified kStaleTempSeconds or more before
// `now_s` (Unix seconds). Links are never followed. Returns how many went; never fails.
std::size_t remove_stray_temps(const fs::path& folder, const std::set<fs::path>& in_use,
                               std::int64_t now_s);

}  // namespace qm
