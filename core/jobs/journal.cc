#include "jobs/journal.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/unique_suffix.h"

namespace qm {

Journal::Journal(fs::path file_path, SharedRoots roots)
    : file_path_(std::move(file_path)), roots_(std::move(roots)) {}

Journal::~Journal() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

SharedJournal open_journal(const fs::path& data_folder, SharedRoots roots) {
  const std::string name = std::to_string(::getpid()) + "-" + unique_suffix() + unique_suffix() + ".json";
  return std::make_shared<Journal>(data_folder / "journal" / name, std::move(roots));
}

fs::path journal_lock_path(const fs::path& journal_path) {
  fs::path p = journal_path;
  return p.replace_extension("lock");
}

fs::path journal_rewrite_path(const fs::path& journal_path) {
  fs::path p = journal_path;
  return p.replace_extension("json.new");
}

Status Journal::record(const std::string& key, Entry entry) {
  std::lock_guard lock(mu_);
  slots_[key] = Slot{std::move(entry), false, false};
  return write_locked();
}

bool Journal::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return true;
  if (it->second.abandoned) return false;
  it->second.claimed = true;
  return true;
}

void Journal::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  if (slots_.erase(key) > 0) (void)write_locked();
}

void Journal::abandon_unclaimed() {
  std::lock_guard lock(mu_);
  for (auto& [key, slot] : slots_) {
    if (slot.claimed || slot.abandoned) continue;
    slot.abandoned = true;
    remove_stale_temps(*roots_, slot.entry, std::nullopt);
  }
}

std::vector<Journal::Entry> Journal::entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& [key, slot] : slots_) out.push_back(slot.entry);
  return out;
}

// Completed once the guarded file calls and the lock-file helper are in the tree.
Status Journal::write_locked() { return core_error("not_implemented", "write_journal"); }
Status Journal::ensure_lock_file() { return core_error("not_implemented", "journal lock"); }
void Journal::release_lock_file() {}

std::string encode_journal_body(const Journal::Body& body) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : body.entries) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["tmp"] = e.tmp.string();
    o["scratch"] = e.scratch.string();
    entries.push_back(std::move(o));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["pid"] = body.pid;
  doc["entries"] = std::move(entries);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Expected<Journal::Body> decode_journal_body(std::string_view) {
  return core_error("not_implemented", "decode_journal_body");
}

std::size_t remove_stale_temps(const AllowedRoots&, const Journal::Entry&,
                               const std::optional<fs::path>&) {
  return 0;
}

}  // namespace qm
