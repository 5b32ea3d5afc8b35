// What would happen to one item if it were started now: its engine, whether it is compressed,
// converted or skipped, the output's format, extension, codec and path, and the remarks the user
// sees. Plans are pure values; the core state keeps one per item id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/item.h"
#include "model/output_naming.h"
#include "model/recipe.h"

namespace qm {

enum class PlanAction : std::uint8_t { compress, convert, skip };

// Remarks carried by plans and job results; the numbering is part of the record.
enum class Note : std::uint8_t {
  legacyToMp4,
  hevcForHdr,
  dolbyVisionLost,
  av1Playback,
  alphaNoJpeg,
  animatedKeepsFormat,
  readOnlyFormat,  // job results only
  legacyToPng,     // job results only
  legacyToM4a,
  legacyToOpus,
  alphaFlattened,
  legacyToFlac,
  subtitlesDropped,  // job results only
  pagesSampled,      // job results only
  belowTarget,      // job results only: the kept output scores under the quality goal
  losslessFallback, // job results only: only a lossless encode reached the goal
  firstPageOnly,    // job results only: a multi-page source converted as its first page
};

enum class SkipReason : std::uint8_t {
  alreadyCompressed,
  unsupported,
  hdrGainMap,
  readOnlyFormat,
  pdfEncrypted,
  pdfSigned,
  officeEncrypted,
  officeSigned,
  needsReencode,
  noAudio,
};

struct Plan {
  std::string id;
  PlanAction action = PlanAction::skip;
  std::string engine;  // "image", "video", "audio", "pdf", "office" or "none"
  FileFormat target_format = FileFormat::unknown;
  std::string target_ext;  // without the dot; may be empty
  std::optional<std::string> target_codec;
  std::optional<std::string> output_path;  // as text
  std::vector<Note> notes;
  std::optional<SkipReason> skip_reason;  // present exactly when action is skip

  bool operator==(const Plan&) const = default;
};

std::string_view plan_action_name(PlanAction a);
std::string_view note_name(Note n);
std::optional<Note> note_from_name(std::string_view name);
std::string_view skip_reason_name(SkipReason r);
std::optional<SkipReason> skip_reason_from_name(std::string_view name);

// JSON object with members sorted by name; absent members left out, "notes" always present.
nlohmann::json plan_to_json(const Plan& plan);
// A JSON array of plan objects, in the given order.
nlohmann::json serialize_plan(const std::vector<Plan>& plans);
inline Plan clone_plan(const Plan& plan) { return plan; }

// The extension of an output of `format` made from `item`: the item's own extension, in its own
// letter case, when the format is kept and the extension belongs to it (any extension for the
// "other" and "unknown" formats); else the format's canonical one (empty for those four).
std::string output_ext_for(const Item& item, FileFormat format);

// True when `ext` (lower-case, without the dot) is one of a format's extensions.
bool is_format_extension(std::string_view ext);

// A skip in the item's own format and extension, without codec, path or notes.
Plan skip_plan(const Item& item, std::string_view engine, SkipReason reason);

// An ffprobe audio codec name that keeps every sample: flac, alac, ralf, ape, wavpack, tak, tta,
// truehd, mlp, shorten, mp4als, wmalossless, s302m, and every "pcm_" and "dsd_" name.
bool is_lossless_audio_codec(std::string_view codec);

// The planning decision over the item's probed facts and its effective recipe. `taken` is asked
// about candidate output names (the item's own path always counts as taken, except for a
// same-format replace). `forced` (redo) makes the done-marker ineffective. Never fails: problems
// become skips or a plan without output path. Touches no file itself.
Plan plan_item(const Item& item, const Recipe& recipe, const TakenTest& taken, bool forced);

}  // namespace qm
