/*
 * Keeps JSON key-value stores in memory and writes them back to their files. A store must be
 * loaded before it is read, changed or saved; changes mark it dirty, and only a write that
 * succeeds clears the mark. Paths pass through one resolver, so a bare name and its absolute form
 * reach the same store.
 */
#include "lib/kv_store.h"

#include "lib/json_file.h"

namespace qm::app {

using nlohmann::json;

Expected<std::string> KvStores::resolve(const std::string& path) const {
  if (path.empty()) return CoreError{ErrorCode::invalid_args, "a store path must not be empty"};
  std::string full = path[0] == '/' ? path : data_ + "/" + path;
  // With data folder "/d", both "a.json" and "/d/a.json" resolve to "/d/a.json", while
  // "/d/sub/a.json" and "/e/a.json" are refused. The trailing slash keeps "/dx/a.json" from
  // matching.
  std::string prefix = data_ + "/";
  // Only plain file names directly inside the data folder: no sub-folders, no "..".
  if (full.compare(0, prefix.size(), prefix) != 0 ||
      full.find('/', prefix.size()) != std::string::npos || full == prefix ||
      full.substr(prefix.size()) == "." || full.substr(prefix.size()) == "..")
    return CoreError{ErrorCode::access_denied, "store " + path + " lies outside the data folder"};
  return full;
}

Status KvStores::load(const std::string& path, int auto_save_ms) {
  QM_ASSIGN_OR_RETURN(std::string full, resolve(path));
  auto [it, fresh] = stores_.try_emplace(full);
  // Applies to a store that is already open too, so the latest load sets the delay; a negative
  // delay becomes 0.
  it->second.auto_save_ms = auto_save_ms < 0 ? 0 : auto_save_ms;
  if (fresh) {
    json content = read_json_file(full);
    // Content that is not an object is ignored and the store starts empty, because the keyed
    // access below needs an object.
    if (content.is_object()) it->second.values = std::move(content);
  }
  return {};
}

Expected<KvStores::Store*> KvStores::find(const std::string& path) {
  QM_ASSIGN_OR_RETURN(std::string full, resolve(path));
  auto it = stores_.find(full);
  if (it == stores_.end()) return CoreError{ErrorCode::not_found, "store " + path + " is not loaded"};
  // The pointer stays good while other stores are added, since a map does not move its elements.
  return &it->second;
}

Expected<std::optional<json>> KvStores::get(const std::string& path, const std::string& key) {
  QM_ASSIGN_OR_RETURN(Store * s, find(path));
  auto it = s->values.find(key);
  if (it == s->values.end()) return std::optional<json>();
  return std::optional<json>(*it);
}

Expected<int> KvStores::set(const std::string& path, const std::string& key, json value) {
  QM_ASSIGN_OR_RETURN(Store * s, find(path));
  s->values[key] = std::move(value);
  s->dirty = true;
  // Nothing is written here; the caller gets the delay and must arrange the save.
  return s->auto_save_ms;
}

Status KvStores::save(const std::string& path) {
  QM_ASSIGN_OR_RETURN(Store * s, find(path));
  if (!s->dirty) return {};
  // The path can be resolved again without a check because `find` has just resolved it. If the
  // write fails, the store stays dirty and a later save tries again.
  QM_TRY(write_json_file(*resolve(path), s->values));
  s->dirty = false;
  return {};
}

void KvStores::save_all() {
  for (auto& [full, s] : stores_) {
    // One store's failure does not stop the others, and it is not reported.
    if (s.dirty && write_json_file(full, s.values).ok()) s.dirty = false;
  }
}

void autosave_store(KvStores& stores, const std::string& path, EventQueue& events) {
  Status saved = stores.save(path);
  if (saved.ok()) return;
  events.emit(kStoreSaveFailedEvent, json{{"path", path},
                                          {"code", error_code_name(saved.error().code)},
                                          {"message", saved.error().message}});
}

}  // namespace qm::app
