// One listed file (Item), its media facts (MediaInfo), the closed value sets they use and their
// JSON forms. Enumerator names follow the wire names; FileFormat::threeGp is "3gp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/file_identity.h"
#include "model/marker.h"

namespace qm {

// Fixed order: the kind of a format follows from its position.
enum class FileFormat : std::uint8_t {
  // image 0..12
  jpeg, png, gif, webp, avif, heic, tiff, bmp, svg, jxl, raw, psd, otherImage,
  // video 13..24
  mp4, mov, mkv, webm, avi, wmv, flv, mpeg, ts, threeGp, ogv, otherVideo,
  // audio 25..35
  mp3, m4a, aac, wav, aiff, flac, ogg, opus, wma, caf, otherAudio,
  // document 36..43
  pdf, docx, pptx, xlsx, epub, odt, ods, odp,
  // other 44
  unknown,
};
inline constexpr int kFileFormatCount = 45;

enum class FileKind : std::uint8_t { image, video, audio, document, other };

enum class HdrKind : std::uint8_t { gainmap, hlg, pq, dolbyVision };

enum class UnsupportedReason : std::uint8_t {
  unknownFormat,
  emptyFile,
  readFailed,
  accessDenied,
  probeFailed,
  engineMissing,
  tooLarge,  // a picture with a side its decoder refuses
};

std::string_view format_name(FileFormat f);
std::optional<FileFormat> format_from_name(std::string_view name);
std::string_view kind_name(FileKind k);
std::string_view hdr_name(HdrKind h);
std::string_view unsupported_reason_name(UnsupportedReason r);
std::optional<UnsupportedReason> unsupported_reason_from_name(std::string_view name);

// The kind of a format from the fixed table (the probe alone makes sound-only video "audio").
FileKind format_kind(FileFormat f);
// "mp3" to "otherAudio".
bool is_audio_format(FileFormat f);

// Extension of a file name: the text after its last "."; empty when there is no ".", when the
// last "." is the first character (".profile") or the last one ("photo."). Only ASCII A-Z are
// lower-cased.
std::string extension_of(std::string_view name);

// Every member optional; an absent member is "not known".
struct MediaInfo {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> fps;
  std::optional<bool> animated;
  std::optional<bool> has_alpha;
  std::optional<std::string> codec;
  std::optional<std::string> audio_codec;
  std::optional<bool> has_audio;
  std::optional<std::uint64_t> bitrate;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::uint32_t> pages;
  std::optional<bool> encrypted;
  std::optional<bool> is_signed;  // JSON "signed"
  std::optional<HdrKind> hdr;
  std::optional<bool> embedded_video;
  // A package's largest picture in pixels (0: none), from the pictures' headers; absent when
  // unknown. Not on the wire: the office job's memory estimate reads it.
  std::optional<std::uint64_t> largest_picture_pixels;

  bool operator==(const MediaInfo&) const = default;
};

struct Item {
  std::string id;
  std::string path;  // as the caller passed it (invalid UTF-8 as U+FFFD)
  std::string name;
  std::string dir;
  std::string ext;
  FileKind kind = FileKind::other;
  FileFormat format = FileFormat::unknown;
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;  // Unix milliseconds
  MediaInfo info;
  std::optional<Marker> marker;
  bool supported = true;
  std::optional<UnsupportedReason> unsupported_reason;  // present exactly when !supported
  std::optional<std::string> root_id;
  std::optional<std::string> rel_path;
  // What the path held when probed (not on the wire); jobs and restore check the path against
  // it. Absent for an item the probe could not open.
  std::optional<FileIdentity> identity;

  // Marks the item unsupported with `reason`.
  void refuse(UnsupportedReason reason) {
    supported = false;
    unsupported_reason = reason;
  }
};

// JSON writers. Absent members are left out; non-finite floats are written as null.
nlohmann::json media_info_to_json(const MediaInfo& info);
nlohmann::json item_to_json(const Item& item);
// A JSON array of item objects, in list order.
nlohmann::json serialize_item(const std::vector<Item>& items);
// obj[member] = the format's JSON name.
void serialize_format(nlohmann::json& obj, std::string_view member, FileFormat f);

}  // namespace qm
