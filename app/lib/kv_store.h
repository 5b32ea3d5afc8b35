// The key-value store behind the page's "store.*" requests: JSON files of key -> value that
// live in the data folder. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/event_queue.h"
#include "quillmark/error.h"

namespace qm::app {

// The page's event for a store file that could not be written at its autosave time, with
// {"path": the store path as the page named it, "code", "message"}.
inline constexpr std::string_view kStoreSaveFailedEvent = "store.save-failed";

class KvStores {
 public:
  explicit KvStores(std::string data_folder) : data_(std::move(data_folder)) {}

  // A bare file name lies in the data folder; an absolute path must lie inside it.
  Expected<std::string> resolve(const std::string& path) const;

  // Opens the file (missing or malformed: empty). Loading an open store keeps its content.
  Status load(const std::string& path, int auto_save_ms);
  // Absent when the key is not stored; not_found when the store was never loaded.
  Expected<std::optional<nlohmann::json>> get(const std::string& path, const std::string& key);
  // Keeps the value and answers the delay after which the file should be written.
  Expected<int> set(const std::string& path, const std::string& key, nlohmann::json value);
  // Writes the file when it has unsaved changes.
  Status save(const std::string& path);
  // Writes every store with unsaved changes (at exit).
  void save_all();

 private:
  struct Store {
    nlohmann::json values = nlohmann::json::object();
    int auto_save_ms = 100;
    bool dirty = false;
  };
  Expected<Store*> find(const std::string& path);

  std::string data_;
  std::map<std::string, Store> stores_;  // by resolved path
};

// The automatic save of one store after a change: a write that fails reaches the page as
// kStoreSaveFailedEvent instead of being dropped.
void autosave_store(KvStores& stores, const std::string& path, EventQueue& events);

}  // namespace qm::app
