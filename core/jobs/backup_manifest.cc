/*
 * Turns a batch's manifest into JSON text and back. Encoding appends members to ordered objects
 * and skips absent optionals; decoding parses the text, checks the top-level members and hands
 * each array element to the entry reader. The first error ends decoding, so a caller gets a
 * complete manifest or an error. Only the shape is checked here: whether the listed files exist is
 * left to the callers.
 */
#include "jobs/backup_manifest.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace qm {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Unknown members are ignored; null optional members count as absent.
Expected<BackupEntry> read_entry(const json& v) {
  QM_ASSIGN_OR_RETURN(JsonObjectReader r, JsonObjectReader::open(v, "an entry object"));
  BackupEntry e;
  QM_ASSIGN_OR_RETURN(std::uint64_t index, r.unsigned_number("index", kU32Max, "u32"));
  // The cast relies on the kU32Max limit passed above: without it an index of 4294967297 would
  // turn into 1 and name another entry's folder.
  e.index = static_cast<std::uint32_t>(index);
  QM_ASSIGN_OR_RETURN(e.item_id, r.text("itemId"));
  QM_ASSIGN_OR_RETURN(e.original_path, r.text("originalPath"));
  QM_ASSIGN_OR_RETURN(e.backup_path, r.text("backupPath"));
  QM_ASSIGN_OR_RETURN(e.original_size, r.optional_unsigned_number("originalSize", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(e.output_path, r.optional_text("outputPath"));
  QM_ASSIGN_OR_RETURN(e.output_size, r.optional_unsigned_number("outputSize", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(e.output_modified_at, r.optional_i64("outputModifiedAt"));
  QM_ASSIGN_OR_RETURN(e.restored_at, r.optional_text("restoredAt"));
  QM_ASSIGN_OR_RETURN(e.step, r.optional_text("step"));
  QM_ASSIGN_OR_RETURN(e.owner, r.optional_text("owner"));
  QM_ASSIGN_OR_RETURN(e.place_path, r.optional_text("placePath"));
  QM_ASSIGN_OR_RETURN(e.restore_tmp, r.optional_text("restoreTmp"));
  return e;
}

}  // namespace

std::string encode_manifest(const Manifest& manifest) {
  // The ordered type keeps members as they are inserted, so the assignments below fix the file's
  // layout; plain nlohmann::json would sort them by name.
  ojson entries = ojson::array();
  for (const BackupEntry& e : manifest.entries) {
    ojson o = ojson::object();
    o["index"] = e.index;
    o["itemId"] = e.item_id;
    o["originalPath"] = e.original_path;
    o["backupPath"] = e.backup_path;
    // Presence is tested, not the value: a known size of 0 is still written, and an unknown one
    // leaves no member.
    if (e.original_size) o["originalSize"] = *e.original_size;
    if (e.output_path) o["outputPath"] = *e.output_path;
    if (e.output_size) o["outputSize"] = *e.output_size;
    if (e.output_modified_at) o["outputModifiedAt"] = *e.output_modified_at;
    if (e.restored_at) o["restoredAt"] = *e.restored_at;
    if (e.step) o["step"] = *e.step;
    if (e.owner) o["owner"] = *e.owner;
    if (e.place_path) o["placePath"] = *e.place_path;
    if (e.restore_tmp) o["restoreTmp"] = *e.restore_tmp;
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
  QM_ASSIGN_OR_RETURN(const json doc, parse_json_record(text));
  QM_ASSIGN_OR_RETURN(JsonObjectReader r, JsonObjectReader::open(doc, "a manifest object"));
  Manifest m;
  QM_ASSIGN_OR_RETURN(m.batch_id, r.text("batchId"));
  QM_ASSIGN_OR_RETURN(m.created_at, r.i64("createdAt"));
  QM_ASSIGN_OR_RETURN(const json* entries, r.required("entries"));
  // The array check matters because nlohmann also iterates other values: a null would pass as an
  // empty batch, and an object would yield its member values as entries.
  if (!entries->is_array()) return json_type_error(*entries, "a sequence");
  for (const json& e : *entries) {
    QM_ASSIGN_OR_RETURN(BackupEntry entry, read_entry(e));
    m.entries.push_back(std::move(entry));
  }
  return m;
}

}  // namespace qm
