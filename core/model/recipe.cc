/*
 * Converts a recipe between its structs and JSON, in both directions from the same name tables.
 * Writing indexes a table by the enum's number; reading searches the table and casts the index
 * found back to the enum. read_recipe hands each section to its own reader, which resets the
 * section and then lets read_object call back once per member present. Errors travel up as return
 * values, so the first one ends the whole read.
 */
#include "model/recipe.h"

#include <array>
#include <limits>
#include <span>
#include <vector>

#include "base/json_record.h"
#include "base/json_text.h"

namespace qm {

namespace {

using json = nlohmann::json;
using Names = std::span<const std::string_view>;

// Each list must keep the order of its enum in recipe.h, because name_at and read_choice convert
// by position alone. Swapping two entries, or adding one on one side only, still compiles but
// writes and reads the wrong choice. For example, "lossless" at index 2 is QualityMode::lossless,
// whose number is 2.
constexpr std::string_view kQualityModes[] = {"smart", "smaller", "lossless", "custom"};
constexpr std::string_view kImageFormats[] = {"keep", "jpeg", "png", "webp", "avif", "heic"};
constexpr std::string_view kAnimated[] = {"keep", "mp4"};
constexpr std::string_view kMetadata[] = {"keep", "noLocation", "strip"};
constexpr std::string_view kVideoFormats[] = {"keep", "mp4",  "mov",  "mkv",
                                              "webm", "gif", "audio"};
// `auto` is a C++ keyword, so the enumerator at index 0 is spelled `automatic`; only the position
// links it to this name.
constexpr std::string_view kVideoCodecs[] = {"auto", "h264", "hevc", "av1"};
constexpr std::string_view kVideoAudio[] = {"auto", "remove"};
constexpr std::string_view kAudioFormats[] = {"keep", "m4a",  "mp3", "opus",
                                              "flac", "alac", "wav"};
constexpr std::string_view kOutputModes[] = {"replace", "beside", "folder"};

// Member keys of each object, in table order (the order of the unknown-key message).
constexpr std::string_view kRecipeKeys[] = {"quality", "image",    "video",
                                            "audio",   "document", "output"};
constexpr std::string_view kQualityKeys[] = {"mode", "targetBytes", "value"};
constexpr std::string_view kImageKeys[] = {"format", "animated", "maxEdge", "metadata"};
constexpr std::string_view kVideoKeys[] = {"format", "codec", "maxHeight",
                                           "maxFps", "audio", "hardware"};
constexpr std::string_view kAudioKeys[] = {"format", "bitrateKbps"};
constexpr std::string_view kDocumentKeys[] = {"maxDpi"};
constexpr std::string_view kOutputKeys[] = {"mode", "folder", "suffix", "keepDates"};

template <class E>
std::string_view name_at(Names names, E e) {
  // There is no bounds check: `e` must be a declared enumerator of the enum that `names` belongs
  // to.
  return names[static_cast<std::size_t>(e)];
}

CoreError invalid(std::string message) { return core_error(ErrorCode::invalid_args, std::move(message)); }

// Lists every accepted name in the message, in table order, so reordering a table also changes
// this text.
CoreError unknown_name_error(std::string_view text, Names names) {
  return invalid("unknown variant `" + std::string(text) + "`, expected " +
                 name_list({names.begin(), names.end()}));
}

// Returns the position of the exact match, which callers cast to their enum. The comparison is
// case-sensitive, so "PNG" is an error while "png" gives 2 in kImageFormats. A linear scan is
// enough, as the longest list has seven names.
Expected<std::size_t> lookup_choice(std::string_view text, Names names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return unknown_name_error(text, names);
}

// A choice is a string holding one of its names, or a map whose single key is the name and
// whose value is null.
template <class E>
Status read_choice(const json& v, Names names, E& out) {
  std::size_t index = 0;
  if (v.is_string()) {
    // Both forms end in the same index: for kImageFormats, "webp" and {"webp": null} each give 3,
    // ImageFormatChoice::webp.
    QM_ASSIGN_OR_RETURN(index, lookup_choice(v.get_ref<const std::string&>(), names));
  } else if (v.is_object()) {
    // This must come before begin() is dereferenced, since an empty object has no first member.
    if (v.size() != 1) return json_value_error(v, "map with a single key");
    auto it = v.begin();
    QM_ASSIGN_OR_RETURN(index, lookup_choice(it.key(), names));
    // The name is looked up first, so an object with both an unknown name and a non-null value
    // reports the name.
    if (!it.value().is_null()) return json_type_error(it.value(), "unit variant");
  } else {
    return json_type_error(v, "string or map");
  }
  // Reached only after every check has passed, so a failed read leaves `out` as it was.
  out = static_cast<E>(index);
  return {};
}

// Reads into `out`; a null value clears an optional field.
template <class T>
Status assign(Expected<T> read, T& out) {
  QM_ASSIGN_OR_RETURN(out, std::move(read));
  return {};
}

template <class T, class F>
Status read_optional(const json& v, std::optional<T>& out, F&& read) {
  // Null is handled before `read` runs, so the typed readers passed in need not accept it. The
  // value is stored only once the read has succeeded.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  QM_ASSIGN_OR_RETURN(T value, read(v));
  out = std::move(value);
  return {};
}

Status read_opt_u32(const json& v, std::optional<std::uint32_t>& out) {
  return read_optional(v, out, [](const json& x) { return read_json_uint<std::uint32_t>(x, "u32"); });
}

Status read_opt_u64(const json& v, std::optional<std::uint64_t>& out) {
  return read_optional(v, out, [](const json& x) { return read_json_uint<std::uint64_t>(x, "u64"); });
}

Status read_opt_f64(const json& v, std::optional<double>& out) {
  return read_optional(v, out, [](const json& x) { return read_json_f64(x); });
}

// Reads an object member by member in ascending key order; `field` reads one known member.
template <class F>
Status read_object(const json& v, std::string_view struct_name, Names keys, F&& field) {
  // Opening the value first means `field` runs only on an object's members. Since members come in
  // ascending key order and not table order, an image section with a bad "format" and a bad
  // "animated" reports "animated".
  QM_ASSIGN_OR_RETURN(JsonObjectReader record,
                      JsonObjectReader::open(v, "struct " + std::string(struct_name)));
  return record.each(keys, field);
}

Status read_quality(const json& v, Quality& q) {
  // Starting from the defaults is what gives a missing member its default value; the callback
  // below runs only for members that are present.
  q = Quality{};
  return read_object(v, "Quality", kQualityKeys, [&](const std::string& k, const json& x) {
    if (k == "mode") return read_choice(x, kQualityModes, q.mode);
    if (k == "targetBytes") return read_opt_u64(x, q.target_bytes);
    // The last key of the table has no test of its own and is reached by elimination, as in the
    // other section readers. A key added to the table without a branch above would be read as
    // "value".
    return read_opt_f64(x, q.value);
  });
}

Status read_image(const json& v, ImageRecipe& r) {
  r = ImageRecipe{};
  return read_object(v, "ImageRecipe", kImageKeys, [&](const std::string& k, const json& x) {
    if (k == "format") return read_choice(x, kImageFormats, r.format);
    if (k == "animated") return read_choice(x, kAnimated, r.animated);
    if (k == "maxEdge") return read_opt_u32(x, r.max_edge);
    return read_choice(x, kMetadata, r.metadata);
  });
}

Status read_video(const json& v, VideoRecipe& r) {
  r = VideoRecipe{};
  return read_object(v, "VideoRecipe", kVideoKeys, [&](const std::string& k, const json& x) {
    if (k == "format") return read_choice(x, kVideoFormats, r.format);
    if (k == "codec") return read_choice(x, kVideoCodecs, r.codec);
    if (k == "maxHeight") return read_opt_u32(x, r.max_height);
    if (k == "maxFps") return read_opt_f64(x, r.max_fps);
    if (k == "audio") return read_choice(x, kVideoAudio, r.audio);
    return assign(read_json_bool(x), r.hardware);
  });
}

Status read_audio(const json& v, AudioRecipe& r) {
  r = AudioRecipe{};
  return read_object(v, "AudioRecipe", kAudioKeys, [&](const std::string& k, const json& x) {
    if (k == "format") return read_choice(x, kAudioFormats, r.format);
    return read_opt_u32(x, r.bitrate_kbps);
  });
}

Status read_document(const json& v, DocumentRecipe& r) {
  r = DocumentRecipe{};
  // With a single known key, the callback can ignore the name it is given.
  return read_object(v, "DocumentRecipe", kDocumentKeys,
                     [&](const std::string&, const json& x) { return read_opt_u32(x, r.max_dpi); });
}

Status read_output(const json& v, OutputRecipe& r) {
  r = OutputRecipe{};
  return read_object(v, "OutputRecipe", kOutputKeys, [&](const std::string& k, const json& x) {
    if (k == "mode") return read_choice(x, kOutputModes, r.mode);
    // Null clears the folder, whereas suffix and keepDates are not optional and go through assign,
    // which has no null case.
    if (k == "folder") return read_optional(x, r.folder, [](const json& y) { return read_json_string(y); });
    if (k == "suffix") return assign(read_json_string(x), r.suffix);
    return assign(read_json_bool(x), r.keep_dates);
  });
}

}  // namespace

std::string_view quality_mode_name(QualityMode m) { return name_at(kQualityModes, m); }
std::string_view image_format_choice_name(ImageFormatChoice c) {
  return name_at(kImageFormats, c);
}
std::string_view animated_choice_name(AnimatedChoice c) { return name_at(kAnimated, c); }
std::string_view metadata_choice_name(MetadataChoice c) { return name_at(kMetadata, c); }
std::string_view video_format_choice_name(VideoFormatChoice c) {
  return name_at(kVideoFormats, c);
}
std::string_view video_codec_choice_name(VideoCodecChoice c) { return name_at(kVideoCodecs, c); }
std::string_view video_audio_choice_name(VideoAudioChoice c) { return name_at(kVideoAudio, c); }
std::string_view audio_format_choice_name(AudioFormatChoice c) {
  return name_at(kAudioFormats, c);
}
std::string_view output_mode_name(OutputMode m) { return name_at(kOutputModes, m); }

Expected<QualityMode> quality_mode_from_str(std::string_view text) {
  // Shares lookup_choice with the JSON reader, so both accept the same names and give the same
  // error text.
  QM_ASSIGN_OR_RETURN(std::size_t index, lookup_choice(text, kQualityModes));
  return static_cast<QualityMode>(index);
}

nlohmann::json serialize_recipe(const Recipe& r) {
  json quality = json::object();
  quality["mode"] = quality_mode_name(r.quality.mode);
  // An unset optional is left out instead of being written as null, and read_recipe turns its
  // absence back into nullopt. Both optionals are written whatever the mode, so switching away
  // from custom does not lose them.
  if (r.quality.target_bytes) quality["targetBytes"] = *r.quality.target_bytes;
  if (r.quality.value) quality["value"] = *r.quality.value;

  json image = json::object();
  image["format"] = image_format_choice_name(r.image.format);
  image["animated"] = animated_choice_name(r.image.animated);
  if (r.image.max_edge) image["maxEdge"] = *r.image.max_edge;
  image["metadata"] = metadata_choice_name(r.image.metadata);

  json video = json::object();
  video["format"] = video_format_choice_name(r.video.format);
  video["codec"] = video_codec_choice_name(r.video.codec);
  if (r.video.max_height) video["maxHeight"] = *r.video.max_height;
  if (r.video.max_fps) video["maxFps"] = *r.video.max_fps;
  video["audio"] = video_audio_choice_name(r.video.audio);
  video["hardware"] = r.video.hardware;

  json audio = json::object();
  audio["format"] = audio_format_choice_name(r.audio.format);
  if (r.audio.bitrate_kbps) audio["bitrateKbps"] = *r.audio.bitrate_kbps;

  // Without a DPI limit this stays an empty object, yet the section is still written.
  json document = json::object();
  if (r.document.max_dpi) document["maxDpi"] = *r.document.max_dpi;

  json output = json::object();
  output["mode"] = output_mode_name(r.output.mode);
  if (r.output.folder) output["folder"] = *r.output.folder;
  output["suffix"] = r.output.suffix;
  output["keepDates"] = r.output.keep_dates;

  // nlohmann::json builds an object from a braced list when every element is a pair starting with
  // a string, as here; otherwise it would become an array.
  return json{{"quality", std::move(quality)}, {"image", std::move(image)},
              {"video", std::move(video)},     {"audio", std::move(audio)},
              {"document", std::move(document)}, {"output", std::move(output)}};
}

// Checks the shape, names and types only. Rules across members, such as folder mode needing a
// folder, are left to validate_recipe.
Expected<Recipe> read_recipe(const nlohmann::json& value) {
  Recipe r;
  // The section readers fill `r` in place; on an error QM_TRY returns before `r` does, so callers
  // never see a half-read recipe.
  QM_TRY(read_object(value, "Recipe", kRecipeKeys, [&](const std::string& k, const json& x) {
    if (k == "quality") return read_quality(x, r.quality);
    if (k == "image") return read_image(x, r.image);
    if (k == "video") return read_video(x, r.video);
    if (k == "audio") return read_audio(x, r.audio);
    if (k == "document") return read_document(x, r.document);
    return read_output(x, r.output);
  }));
  return r;
}

}  // namespace qm
