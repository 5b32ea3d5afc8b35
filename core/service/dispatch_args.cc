/*
 * Turns an operation's JSON arguments into typed records. Each reader names a record and its field
 * table, read_record checks the JSON against that table and returns the values in table order, and
 * the reader converts them by index. A record may come as an object with named fields or as an
 * array in table order. The conversions do no checking of their own, so they must run only on
 * values that read_record has passed.
 */
#include "service/dispatch_args.h"

#include <limits>
#include <span>
#include <string_view>

#include "base/json_record.h"

namespace qm {

namespace {

using json = nlohmann::json;

// The opt_ kinds may be absent or null. A field of kind any must be present but may hold null:
// {"id": "a", "patch": null} is a valid PreviewArgs, {"id": "a"} is not.
enum class FieldKind { text_list, opt_text_list, opt_u32, text, any };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  // LightLimitArgs: the array form needs its one element even though the field is optional.
  bool array_needs_every_field = false;
};

// A kind not listed here counts as optional, and its absent value reaches the conversion as null.
// text_list would throw on that.
bool required(FieldKind k) {
  return k == FieldKind::text_list || k == FieldKind::text || k == FieldKind::any;
}

CoreError invalid(std::string message) { return core_error(ErrorCode::invalid_args, std::move(message)); }

Status check_text_list(const json& v) {
  if (!v.is_array()) return json_type_error(v, "a sequence");
  // Checking each element here keeps the later conversion to a string vector from throwing; an
  // empty list passes.
  for (const auto& e : v) QM_TRY(read_json_string(e));
  return {};
}

Status check_u32(const json& v) {
  // Has to pass before opt_u32 narrows the number: unchecked, 4294967296 would become 0.
  QM_TRY(read_json_uint<std::uint32_t>(v, "u32"));
  return {};
}

// Checks one field's value; optional fields accept null (their default).
Status check_field(const FieldSpec& f, const json& v) {
  switch (f.kind) {
    case FieldKind::text_list:
      return check_text_list(v);
    case FieldKind::opt_text_list:
      return v.is_null() ? Status{} : check_text_list(v);
    case FieldKind::opt_u32:
      return v.is_null() ? Status{} : check_u32(v);
    case FieldKind::text: {
      QM_TRY(read_json_string(v));
      return {};
    }
    case FieldKind::any:
      return {};
  }
  // Every enumerator returns above; this keeps a value outside them from running off the end of
  // the function.
  return {};
}

std::string struct_text(const RecordSpec& r) { return "struct " + std::string(r.name); }

std::string with_text(const RecordSpec& r) {
  std::size_t n = r.fields.size();
  return struct_text(r) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The field values in declared order; a missing optional field is null.
Expected<std::vector<json>> read_record(const RecordSpec& r, const json& v) {
  std::vector<json> values(r.fields.size());
  if (v.is_object()) {
    QM_ASSIGN_OR_RETURN(JsonObjectReader record, JsonObjectReader::open(v, struct_text(r)));
    std::vector<std::string_view> keys;
    for (const auto& f : r.fields) keys.push_back(f.key);
    // Presence is tracked apart from the values, because a field given as null looks the same in
    // values as one left out.
    std::vector<bool> seen(r.fields.size(), false);
    QM_TRY(record.each(keys, [&](const std::string& key, const json& value) -> Status {
      std::size_t i = 0;
      while (r.fields[i].key != key) ++i;
      QM_TRY(check_field(r.fields[i], value));
      // Stored at the field's declared place, whatever the order of keys in the object.
      values[i] = value;
      seen[i] = true;
      return {};
    }));
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      if (!seen[i] && required(r.fields[i].kind))
        return invalid("missing field `" + std::string(r.fields[i].key) + "`");
    }
    return values;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      if (i >= n) {
        // An absent trailing optional field stays null, so [] is a valid OptIdsArgs. For
        // OverrideArgs, [["a"]] fails with "invalid length 1, expected struct OverrideArgs with 2
        // elements".
        if (required(r.fields[i].kind) || r.array_needs_every_field)
          return invalid("invalid length " + std::to_string(n) + ", expected " + with_text(r));
        continue;
      }
      QM_TRY(check_field(r.fields[i], v[i]));
      values[i] = v[i];
    }
    // Tested after the fields, so a wrong value in a declared place is reported before surplus
    // elements are.
    if (n > r.fields.size())
      return invalid("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return values;
  }
  return json_type_error(v, struct_text(r));
}

std::vector<std::string> text_list(const json& v) { return v.get<std::vector<std::string>>(); }

std::optional<std::vector<std::string>> opt_text_list(const json& v) {
  if (v.is_null()) return std::nullopt;
  return text_list(v);
}

std::optional<std::uint32_t> opt_u32(const json& v) {
  if (v.is_null()) return std::nullopt;
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// The order of fields in these tables fixes both the array form callers may send and the f[0],
// f[1] indexes in the readers below.
constexpr FieldSpec kPaths[] = {{"paths", FieldKind::text_list}};
constexpr FieldSpec kIds[] = {{"ids", FieldKind::text_list}};
constexpr FieldSpec kOptIds[] = {{"ids", FieldKind::opt_text_list}};
constexpr FieldSpec kOverride[] = {{"ids", FieldKind::text_list}, {"patch", FieldKind::any}};
constexpr FieldSpec kHousekeeping[] = {{"days", FieldKind::opt_u32}};
constexpr FieldSpec kLightLimit[] = {{"limit", FieldKind::opt_u32}};
constexpr FieldSpec kPreview[] = {{"id", FieldKind::text}, {"patch", FieldKind::any}};

}  // namespace

Expected<PathsArgs> read_paths_args(const json& v) {
  QM_ASSIGN_OR_RETURN(auto f, read_record({"PathsArgs", kPaths}, v));
  return PathsArgs{text_list(f[0])};
}

Expected<IdsArgs> read_ids_args(const json& v) {
  QM_ASSIGN_OR_RETURN(auto f, read_record({"IdsArgs", kIds}, v));
  return IdsArgs{text_list(f[0])};
}

Expected<OptIdsArgs> read_opt_ids_args(const json& v) {
  QM_ASSIGN_OR_RETURN(auto f, read_record({"OptIdsArgs", kOptIds}, v));
  return OptIdsArgs{opt_text_list(f[0])};
}

Expected<OverrideArgs> read_override_args(const json& v) {
  QM_ASSIGN_OR_RETURN(auto f, read_record({"OverrideArgs", kOverride}, v));
  // The patch is handed on unchecked; moving it is fine because f holds its own copies.
  return OverrideArgs{text_list(f[0]), std::move(f[1])};
}

Expected<HousekeepingArgs> read_housekeeping_args(const json& v) {
  QM_ASSIGN_OR_RETURN(auto f, read_record({"HousekeepingArgs", kHousekeeping}, v));
  return HousekeepingArgs{opt_u32(f[0])};
}

Expected<NoArgs> read_no_args(const json& v) {
  // With no fields declared, an array passes only when it is empty.
  QM_TRY(read_record({"NoArgs", {}}, v));
  return NoArgs{};
}

Expected<LightLimitArgs> read_light_limit_args(const json& v) {
  // With the flag set, [] is refused, while {}, {"limit": null} and [null] all give an empty
  // limit.
  QM_ASSIGN_OR_RETURN(auto f, read_record({"LightLimitArgs", kLightLimit, true}, v));
  return LightLimitArgs{opt_u32(f[0])};
}

Expected<PreviewArgs> read_preview_args(const json& v) {
  QM_ASSIGN_OR_RETURN(auto f, read_record({"PreviewArgs", kPreview}, v));
  return PreviewArgs{f[0].get<std::string>(), std::move(f[1])};
}

}  // namespace qm
