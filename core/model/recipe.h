// The recipe: what a run does to files. Six sections; every choice is held as its position in
// its fixed name list; optional fields may be absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {

enum class QualityMode : std::uint8_t { smart, smaller, lossless, custom };
enum class ImageFormatChoice : std::uint8_t { keep, jpeg, png, webp, avif, heic };
enum class AnimatedChoice : std::uint8_t { keep, mp4 };
enum class MetadataChoice : std::uint8_t { keep, noLocation, strip };
enum class VideoFormatChoice : std::uint8_t { keep, mp4, mov, mkv, webm, gif, audio };
enum class VideoCodecChoice : std::uint8_t { automatic, h264, hevc, av1 };  // "auto" first
enum class VideoAudioChoice : std::uint8_t { automatic, remove };             // "auto" first
enum class AudioFormatChoice : std::uint8_t { keep, m4a, mp3, opus, flac, alac, wav };
enum class OutputMode : std::uint8_t { replace, beside, folder };

struct Quality {
  QualityMode mode = QualityMode::smart;
  std::optional<std::uint64_t> target_bytes;  // "targetBytes"
  std::optional<double> value;                // 0..100, kept whatever the mode

  bool operator==(const Quality&) const = default;
};

struct ImageRecipe {
  ImageFormatChoice format = ImageFormatChoice::keep;
  AnimatedChoice animated = AnimatedChoice::keep;
  std::optional<std::uint32_t> max_edge;  // pixels
  MetadataChoice metadata = MetadataChoice::keep;

  bool operator==(const ImageRecipe&) const = default;
};

struct VideoRecipe {
  VideoFormatChoice format = VideoFormatChoice::keep;
  VideoCodecChoice codec = VideoCodecChoice::automatic;
  std::optional<std::uint32_t> max_height;  // pixels
  std::optional<double> max_fps;
  VideoAudioChoice audio = VideoAudioChoice::automatic;
  bool hardware = false;

  bool operator==(const VideoRecipe&) const = default;
};

struct AudioRecipe {
  AudioFormatChoice format = AudioFormatChoice::keep;
  std::optional<std::uint32_t> bitrate_kbps;

  bool operator==(const AudioRecipe&) const = default;
};

struct DocumentRecipe {
  std::optional<std::uint32_t> max_dpi;

  bool operator==(const DocumentRecipe&) const = default;
};

struct OutputRecipe {
  OutputMode mode = OutputMode::replace;
  std::optional<std::string> folder;
  std::string suffix = "-quill";  // at most 64 bytes, no "/", ":" or NUL
  bool keep_dates = true;

  bool operator==(const OutputRecipe&) const = default;
};

// Value-initialised, a Recipe is the default recipe.
struct Recipe {
  Quality quality;
  ImageRecipe image;
  VideoRecipe video;
  AudioRecipe audio;
  DocumentRecipe document;
  OutputRecipe output;

  bool operator==(const Recipe&) const = default;
};

// Wire names of the choices.
std::string_view quality_mode_name(QualityMode m);
std::string_view image_format_choice_name(ImageFormatChoice c);
std::string_view animated_choice_name(AnimatedChoice c);
std::string_view metadata_choice_name(MetadataChoice c);
std::string_view video_format_choice_name(VideoFormatChoice c);
std::string_view video_codec_choice_name(VideoCodecChoice c);
std::string_view video_audio_choice_name(VideoAudioChoice c);
std::string_view audio_format_choice_name(AudioFormatChoice c);
std::string_view output_mode_name(OutputMode m);

// Exact, case-sensitive; otherwise the unknown-name message
// ("unknown variant `x`, expected one of `smart`, `smaller`, `lossless`, `custom`").
Expected<QualityMode> quality_mode_from_str(std::string_view text);

// JSON form: all six sections, members sorted, optional fields only when set. Cannot fail.
nlohmann::json serialize_recipe(const Recipe& recipe);

// The reverse. Missing members take their defaults; null clears an optional field; the first
// problem in ascending key order is reported. The error's code is "invalid_args" and its
// message the reader message alone (no "recipe: " prefix).
Expected<Recipe> read_recipe(const nlohmann::json& value);

}  // namespace qm
