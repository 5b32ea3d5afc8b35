// The audio engine's decisions: the target codec and bit rate with the refusals that keep the
// original, and the encoder block of the ffmpeg command.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/media_probe.h"
#include "model/plan.h"
#include "model/recipe.h"
#include "jobs/engine.h"

namespace qm::media {

struct AudioBitrate {
  enum class Mode : std::uint8_t { kbps, vbr_quality, none };
  Mode mode = Mode::none;
  std::uint8_t vbr_quality = 0;  // for vbr_quality
  std::uint32_t kbps = 0;        // the rate, or for vbr_quality the estimate

  bool operator==(const AudioBitrate&) const = default;
};

struct AudioTarget {
  std::string codec;  // "aac", "mp3", "opus", "flac", "alac" or "pcm"
  AudioBitrate bitrate;
  bool changed = false;  // an explicit bit rate of the recipe is applied

  bool operator==(const AudioTarget&) const = default;
};

bool is_lossy_audio_target(std::string_view codec);

// "aac_at" -> "aac", "mp3float" -> "mp3", "pcm_*" -> "pcm"; other names unchanged.
std::string normalise_audio_codec(std::string_view codec);

// pcm matches every "pcm_" name, mp3 matches "mp3" and "mp3float", anything else itself.
bool audio_codec_matches(std::string_view target, std::string_view codec);

// The default rate of a codec for the quality mode and channel count, or the recipe's explicit
// custom rate for the lossy codecs; none for lossless and PCM targets.
AudioBitrate audio_bitrate_for(std::string_view codec, const Recipe& recipe,
                               std::uint32_t channels);

// The target for an audio item, or a skip ("alreadyMinimal") that keeps the original.
std::variant<AudioTarget, EngineSkipped> pick_audio_target(
    const Plan& plan, const Recipe& recipe, std::optional<std::uint64_t> container_bit_rate,
    const AudioStream& stream);

// "-c:a" and its options, sample format and rate, and "-id3v2_version 3" for mp3.
Args audio_encoder_args(std::string_view target, const AudioBitrate& bitrate,
                        const AudioStream& source, const std::set<std::string>& encoders);

// Which attached-picture codecs an output format carries over.
bool carries_cover(FileFormat out, std::string_view cover_codec);

}  // namespace qm::media
