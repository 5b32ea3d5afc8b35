/*
 * Maps the closed value sets to their wire words and back, and writes items and their media facts
 * as JSON. The words sit in tables indexed by enumerator value, so one table serves both
 * directions, and a format's kind comes from where its value falls in the enum. The two large
 * writers add members through a helper that appends at the end of a sorted map, which is why their
 * calls follow the alphabetical order of the wire names.
 */
#include "model/item.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/wire_number.h"

namespace qm {
namespace {

// Indexed by FileFormat's value, so both lists must change together: threeGp is 22 and so is
// "3gp". One name too many does not compile, but one too few leaves an empty last entry unnoticed.
constexpr std::array<std::string_view, kFileFormatCount> kFormatNames = {
    "jpeg", "png",  "gif",  "webp", "avif", "heic", "tiff", "bmp",  "svg",
    "jxl",  "raw",  "psd",  "otherImage",
    "mp4",  "mov",  "mkv",  "webm", "avi",  "wmv",  "flv",  "mpeg", "ts",
    "3gp",  "ogv",  "otherVideo",
    "mp3",  "m4a",  "aac",  "wav",  "aiff", "flac", "ogg",  "opus", "wma",
    "caf",  "otherAudio",
    "pdf",  "docx", "pptx", "xlsx", "epub", "odt",  "ods",  "odp",
    "unknown",
};
constexpr std::array<std::string_view, 5> kKindNames = {"image", "video", "audio", "document",
                                                        "other"};
constexpr std::array<std::string_view, 4> kHdrNames = {"gainmap", "hlg", "pq", "dolbyVision"};
constexpr std::array<std::string_view, 7> kReasonNames = {
    "unknownFormat", "emptyFile", "readFailed", "accessDenied", "probeFailed", "engineMissing",
    "tooLarge"};

// The position found is the enumerator's value. The match is exact and case-sensitive; a word not
// in the table gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// No range check: a value cast from an unchecked number could read past the table.
std::string_view format_name(FileFormat f) { return kFormatNames[static_cast<std::size_t>(f)]; }
std::optional<FileFormat> format_from_name(std::string_view name) {
  return lookup<FileFormat>(kFormatNames, name);
}
std::string_view kind_name(FileKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view hdr_name(HdrKind h) { return kHdrNames[static_cast<std::size_t>(h)]; }
std::string_view unsupported_reason_name(UnsupportedReason r) {
  return kReasonNames[static_cast<std::size_t>(r)];
}
std::optional<UnsupportedReason> unsupported_reason_from_name(std::string_view name) {
  return lookup<UnsupportedReason>(kReasonNames, name);
}

// Compares with the last enumerator of each group, lowest first: opus is 32, above otherVideo (24)
// but not otherAudio (35), so audio. A new format has to go inside its group, not after that last
// one.
FileKind format_kind(FileFormat f) {
  const int i = static_cast<int>(f);
  if (i <= static_cast<int>(FileFormat::otherImage)) return FileKind::image;
  if (i <= static_cast<int>(FileFormat::otherVideo)) return FileKind::video;
  if (i <= static_cast<int>(FileFormat::otherAudio)) return FileKind::audio;
  if (i <= static_cast<int>(FileFormat::odp)) return FileKind::document;
  return FileKind::other;
}

bool is_audio_format(FileFormat f) { return format_kind(f) == FileKind::audio; }

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  // Done by hand so that the locale has no say and UTF-8 bytes stay as they are: "a.tar.GZ" gives
  // "gz".
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

namespace {

// Members put in key order at the object's end: no search and no rebalancing walk per member.
class OrderedMembers {
 public:
  // get_ref throws unless `j` is already an object, so callers start from json::object(). The
  // reference is kept, so `j` must outlive this and not be reassigned meanwhile.
  explicit OrderedMembers(nlohmann::json& j) : o_(j.get_ref<nlohmann::json::object_t&>()) {}
  template <typename V>
  void put(const char* key, V&& value) {
    // The hint saves the search only when `key` sorts after all present. An out-of-order key still
    // lands correctly but costs a search; a repeated key keeps its first value.
    o_.emplace_hint(o_.end(), key, std::forward<V>(value));
  }

 private:
  nlohmann::json::object_t& o_;
};

}  // namespace

nlohmann::json media_info_to_json(const MediaInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  OrderedMembers o(j);
  if (m.animated) o.put("animated", *m.animated);
  if (m.audio_codec) o.put("audioCodec", *m.audio_codec);
  if (m.bit_depth) o.put("bitDepth", *m.bit_depth);
  if (m.bitrate) o.put("bitrate", *m.bitrate);
  if (m.codec) o.put("codec", *m.codec);
  if (m.duration_ms) o.put("durationMs", *m.duration_ms);
  if (m.embedded_video) o.put("embeddedVideo", *m.embedded_video);
  if (m.encrypted) o.put("encrypted", *m.encrypted);
  // A non-finite rate is left out like an unknown one.
  if (m.fps && std::isfinite(*m.fps)) o.put("fps", *m.fps);
  if (m.has_alpha) o.put("hasAlpha", *m.has_alpha);
  if (m.has_audio) o.put("hasAudio", *m.has_audio);
  if (m.hdr) o.put("hdr", hdr_name(*m.hdr));
  if (m.height) o.put("height", *m.height);
  if (m.pages) o.put("pages", *m.pages);
  // Placed by its wire name "signed", not by the field's name.
  if (m.is_signed) o.put("signed", *m.is_signed);
  if (m.width) o.put("width", *m.width);
  return j;
}

nlohmann::json item_to_json(const Item& it) {
  nlohmann::json j = nlohmann::json::object();
  OrderedMembers o(j);
  o.put("dir", it.dir);
  o.put("ext", it.ext);
  o.put("format", format_name(it.format));
  o.put("id", it.id);
  o.put("info", media_info_to_json(it.info));
  o.put("kind", kind_name(it.kind));
  if (it.marker) o.put("marker", marker_to_json(*it.marker));
  o.put("modifiedAt", safe_integer(it.modified_at));
  o.put("name", it.name);
  o.put("path", it.path);
  if (it.rel_path) o.put("relPath", *it.rel_path);
  if (it.root_id) o.put("rootId", *it.root_id);
  o.put("size", safe_count(it.size));
  o.put("supported", it.supported);
  // Tests the reason itself, not `supported`; Item::refuse sets the two together.
  if (it.unsupported_reason) o.put("unsupportedReason", unsupported_reason_name(*it.unsupported_reason));
  return j;
}

nlohmann::json serialize_item(const std::vector<Item>& items) {
  // Starts as an array so that an empty list is written as [] and not null.
  nlohmann::json arr = nlohmann::json::array();
  for (const Item& it : items) arr.push_back(item_to_json(it));
  return arr;
}

void serialize_format(nlohmann::json& obj, std::string_view member, FileFormat f) {
  // A null `obj` turns into an object here and an existing member is overwritten; any other JSON
  // type throws.
  obj[std::string(member)] = format_name(f);
}

}  // namespace qm
