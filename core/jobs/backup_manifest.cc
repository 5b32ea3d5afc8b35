#include "jobs/backup_manifest.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Thrown from inside the parser callback and caught in decode_manifest only.
struct ReadError {
  std::string text;
};

constexpr const char* kManifestKeys[] = {"batchId", "createdAt", "entries"};
constexpr const char* kEntryKeys[] = {"index",      "itemId",     "originalPath",
                                      "backupPath", "originalSize", "outputPath",
                                      "outputSize", "outputModifiedAt", "restoredAt"};

template <size_t N>
bool known(const char* const (&keys)[N], const std::string& key) {
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

// Tracks the objects being parsed so that a known member given twice is refused; the parser
// itself keeps the last value silently.
class DuplicateCheck {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back({role_for_object(), {}, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({role_for_array(), {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        f.last_key = parsed.get<std::string>();
        const bool checked = (f.role == Role::kManifest && known(kManifestKeys, f.last_key)) ||
                             (f.role == Role::kEntry && known(kEntryKeys, f.last_key));
        if (checked && !f.seen.insert(f.last_key).second)
          throw ReadError{"duplicate field `" + f.last_key + "`"};
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  enum class Role { kManifest, kEntries, kEntry, kOther };
  struct Frame {
    Role role;
    std::string last_key;
    std::set<std::string> seen;
  };

  Role role_for_object() const {
    if (frames_.empty()) return Role::kManifest;
    return frames_.back().role == Role::kEntries ? Role::kEntry : Role::kOther;
  }
  Role role_for_array() const {
    if (!frames_.empty() && frames_.back().role == Role::kManifest &&
        frames_.back().last_key == "entries")
      return Role::kEntries;
    return Role::kOther;
  }

  std::vector<Frame> frames_;
};

std::string type_text(const json& v) {
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_number_integer()) return "integer " + v.dump();
  return std::string(v.type_name());
}

[[noreturn]] void wrong_type(const std::string& key, const json& v, const char* expected) {
  throw ReadError{"invalid type for `" + key + "`: " + type_text(v) + ", expected " + expected};
}

const json& required(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ReadError{std::string("missing field `") + key + "`"};
  return *it;
}

// Present and not null.
const json* optional_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string as_string(const char* key, const json& v) {
  if (!v.is_string()) wrong_type(key, v, "a string");
  return v.get<std::string>();
}

std::uint64_t as_u64(const char* key, const json& v, std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw ReadError{"invalid value for `" + std::string(key) + "`: " + v.dump() +
                                 ", expected " + expected};
    return n;
  }
  wrong_type(key, v, expected);
}

std::int64_t as_i64(const char* key, const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    throw ReadError{"invalid value for `" + std::string(key) + "`: " + v.dump() +
                    ", expected i64"};
  }
  wrong_type(key, v, "i64");
}

BackupEntry read_entry(const json& v) {
  if (!v.is_object()) wrong_type("entries", v, "an entry object");
  BackupEntry e;
  e.index = static_cast<std::uint32_t>(
      as_u64("index", required(v, "index"), std::numeric_limits<std::uint32_t>::max(), "u32"));
  e.item_id = as_string("itemId", required(v, "itemId"));
  e.original_path = as_string("originalPath", required(v, "originalPath"));
  e.backup_path = as_string("backupPath", required(v, "backupPath"));
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  if (auto* m = optional_member(v, "originalSize"))
    e.original_size = as_u64("originalSize", *m, u64max, "u64");
  if (auto* m = optional_member(v, "outputPath")) e.output_path = as_string("outputPath", *m);
  if (auto* m = optional_member(v, "outputSize"))
    e.output_size = as_u64("outputSize", *m, u64max, "u64");
  if (auto* m = optional_member(v, "outputModifiedAt"))
    e.output_modified_at = as_i64("outputModifiedAt", *m);
  if (auto* m = optional_member(v, "restoredAt")) e.restored_at = as_string("restoredAt", *m);
  return e;
}

}  // namespace

std::string encode_manifest(const Manifest& manifest) {
  ojson entries = ojson::array();
  for (const BackupEntry& e : manifest.entries) {
    ojson o = ojson::object();
    o["index"] = e.index;
    o["itemId"] = e.item_id;
    o["originalPath"] = e.original_path;
    o["backupPath"] = e.backup_path;
    if (e.original_size) o["originalSize"] = *e.original_size;
    if (e.output_path) o["outputPath"] = *e.output_path;
    if (e.output_size) o["outputSize"] = *e.output_size;
    if (e.output_modified_at) o["outputModifiedAt"] = *e.output_modified_at;
    if (e.restored_at) o["restoredAt"] = *e.restored_at;
    entries.push_back(std::move(o));
  }
  ojson doc = ojson::object();
  doc["batchId"] = manifest.batch_id;
  doc["createdAt"] = manifest.created_at;
  doc["entries"] = std::move(entries);
  // Control characters without a short escape come out as \u00xx (lower-case hex); invalid
  // UTF-8 in a path's text becomes U+FFFD.
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Expected<Manifest> decode_manifest(std::string_view text) {
  try {
    const json doc = json::parse(text.begin(), text.end(), DuplicateCheck{});
    if (!doc.is_object()) throw ReadError{"invalid type: " + type_text(doc) + ", expected a manifest object"};
    Manifest m;
    m.batch_id = as_string("batchId", required(doc, "batchId"));
    m.created_at = as_i64("createdAt", required(doc, "createdAt"));
    const json& entries = required(doc, "entries");
    if (!entries.is_array()) wrong_type("entries", entries, "a sequence");
    for (const json& e : entries) m.entries.push_back(read_entry(e));
    return m;
  } catch (const ReadError& e) {
    return core_error(ErrorCode::invalid_args, e.text);
  } catch (const json::exception& e) {
    return core_error(ErrorCode::invalid_args, e.what());
  }
}

}  // namespace qm
