#include "model/item.h"

#include <array>
#include <cmath>

#include "base/wire_number.h"

namespace qm {
namespace {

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
constexpr std::array<std::string_view, 6> kReasonNames = {
    "unknownFormat", "emptyFile", "readFailed", "accessDenied", "probeFailed", "engineMissing"};

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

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
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

nlohmann::json media_info_to_json(const MediaInfo& m) {
  nlohmann::json j = nlohmann::json::object();
  if (m.width) j["width"] = *m.width;
  if (m.height) j["height"] = *m.height;
  if (m.duration_ms) j["durationMs"] = *m.duration_ms;
  if (m.fps && std::isfinite(*m.fps)) j["fps"] = *m.fps;
  if (m.animated) j["animated"] = *m.animated;
  if (m.has_alpha) j["hasAlpha"] = *m.has_alpha;
  if (m.codec) j["codec"] = *m.codec;
  if (m.audio_codec) j["audioCodec"] = *m.audio_codec;
  if (m.has_audio) j["hasAudio"] = *m.has_audio;
  if (m.bitrate) j["bitrate"] = *m.bitrate;
  if (m.bit_depth) j["bitDepth"] = *m.bit_depth;
  if (m.pages) j["pages"] = *m.pages;
  if (m.encrypted) j["encrypted"] = *m.encrypted;
  if (m.is_signed) j["signed"] = *m.is_signed;
  if (m.hdr) j["hdr"] = hdr_name(*m.hdr);
  if (m.embedded_video) j["embeddedVideo"] = *m.embedded_video;
  return j;
}

nlohmann::json item_to_json(const Item& it) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = it.id;
  j["path"] = it.path;
  j["name"] = it.name;
  j["dir"] = it.dir;
  j["ext"] = it.ext;
  j["kind"] = kind_name(it.kind);
  serialize_format(j, "format", it.format);
  j["size"] = safe_count(it.size);
  j["modifiedAt"] = safe_integer(it.modified_at);
  j["info"] = media_info_to_json(it.info);
  if (it.marker) j["marker"] = marker_to_json(*it.marker);
  j["supported"] = it.supported;
  if (it.unsupported_reason) j["unsupportedReason"] = unsupported_reason_name(*it.unsupported_reason);
  if (it.root_id) j["rootId"] = *it.root_id;
  if (it.rel_path) j["relPath"] = *it.rel_path;
  return j;
}

nlohmann::json serialize_item(const std::vector<Item>& items) {
  nlohmann::json arr = nlohmann::json::array();
  for (const Item& it : items) arr.push_back(item_to_json(it));
  return arr;
}

void serialize_format(nlohmann::json& obj, std::string_view member, FileFormat f) {
  obj[std::string(member)] = format_name(f);
}

}  // namespace qm
