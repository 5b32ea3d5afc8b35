/*
 * Gives plans their outward form: fixed names for actions, notes and skip reasons, the JSON
 * objects, and the extension an output gets. The values of Note, SkipReason and FileFormat serve
 * as positions in the tables below, so enum and table must change together. skip_plan builds the
 * plan of an item that is left alone and relies on output_ext_for for its extension. No state is
 * kept apart from the constant tables.
 */
#include "model/plan.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

using json = nlohmann::json;

// Follows the order of Note: note_name reads by position and note_from_name turns a position back
// into a Note. A name out of place would silently relabel notes in both directions.
constexpr std::array<std::string_view, 17> kNoteNames{
    "legacyToMp4",  "hevcForHdr",          "dolbyVisionLost", "av1Playback",
    "alphaNoJpeg",  "animatedKeepsFormat", "readOnlyFormat",  "legacyToPng",
    "legacyToM4a",  "legacyToOpus",        "alphaFlattened",  "legacyToFlac",
    "subtitlesDropped", "pagesSampled",    "belowTarget",     "losslessFallback",
    "firstPageOnly",
};

// Follows the order of SkipReason in the same way; noAudio, for example, is value 9 and the tenth
// name.
constexpr std::array<std::string_view, 10> kSkipReasonNames{
    "alreadyCompressed", "unsupported",     "hdrGainMap",    "readOnlyFormat", "pdfEncrypted",
    "pdfSigned",         "officeEncrypted", "officeSigned",  "needsReencode",  "noAudio",
};

using Exts = std::vector<std::string_view>;

// Extensions per format, the canonical one first; indexed by the format's position.
const std::array<Exts, kFileFormatCount>& extension_table() {
  // Built on the first call and then shared, so callers can hold references to its rows. Formats
  // without an extension of their own still need their empty row, or every later row would move up
  // by one.
  static const std::array<Exts, kFileFormatCount> table{{
      {"jpg", "jpeg", "jpe", "jfif"},
      {"png", "apng"},
      {"gif"},
      {"webp"},
      {"avif"},
      {"heic", "heif", "hif"},
      {"tiff", "tif"},
      {"bmp", "dib"},
      {"svg"},
      {"jxl"},
      {"dng", "cr2", "cr3", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2", "pef", "srw", "raf",
       "3fr", "iiq", "erf", "kdc", "mos", "x3f"},
      {"psd", "psb"},
      {},  // otherImage
      {"mp4", "m4v"},
      {"mov", "qt"},
      {"mkv"},
      {"webm"},
      {"avi"},
      {"wmv", "asf"},
      {"flv"},
      {"mpg", "mpeg", "vob"},
      {"ts", "m2ts", "mts"},
      {"3gp", "3g2"},
      {"ogv"},
      {},  // otherVideo
      {"mp3"},
      {"m4a", "m4b"},
      {"aac"},
      {"wav"},
      {"aiff", "aif", "aifc"},
      {"flac"},
      {"ogg", "oga"},
      {"opus"},
      {"wma"},
      {"caf"},
      {},  // otherAudio
      {"pdf"},
      {"docx"},
      {"pptx"},
      {"xlsx"},
      {"epub"},
      {"odt"},
      {"ods"},
      {"odp"},
      {},  // unknown
  }};
  return table;
}

bool is_open_format(FileFormat f) {
  // These formats have an empty row in the table, so there is nothing to check an extension
  // against and output_ext_for takes the item's own as it is.
  return f == FileFormat::otherImage || f == FileFormat::otherVideo ||
         f == FileFormat::otherAudio || f == FileFormat::unknown;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Changes only A to Z, whatever the locale, which is enough because the table holds only ASCII.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view plan_action_name(PlanAction a) {
  switch (a) {
    case PlanAction::compress: return "compress";
    case PlanAction::convert: return "convert";
    case PlanAction::skip: return "skip";
  }
  // The switch names every action and has no default, so a compiler can warn when one is added;
  // this return serves values outside the enum.
  return "skip";
}

std::string_view note_name(Note n) { return kNoteNames[static_cast<std::size_t>(n)]; }

std::optional<Note> note_from_name(std::string_view name) {
  // The match is exact and case-sensitive; an unlisted name gives nullopt rather than some default
  // note.
  for (std::size_t i = 0; i < kNoteNames.size(); ++i)
    if (kNoteNames[i] == name) return static_cast<Note>(i);
  return std::nullopt;
}

std::string_view skip_reason_name(SkipReason r) {
  return kSkipReasonNames[static_cast<std::size_t>(r)];
}

std::optional<SkipReason> skip_reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSkipReasonNames.size(); ++i)
    if (kSkipReasonNames[i] == name) return static_cast<SkipReason>(i);
  return std::nullopt;
}

json plan_to_json(const Plan& plan) {
  json j = json::object();
  j["id"] = plan.id;
  j["action"] = plan_action_name(plan.action);
  j["engine"] = plan.engine;
  serialize_format(j, "targetFormat", plan.target_format);
  j["targetExt"] = plan.target_ext;
  if (plan.target_codec) j["targetCodec"] = *plan.target_codec;
  if (plan.output_path) j["outputPath"] = *plan.output_path;
  json notes = json::array();
  for (Note n : plan.notes) notes.push_back(note_name(n));
  j["notes"] = std::move(notes);
  if (plan.skip_reason) j["skipReason"] = skip_reason_name(*plan.skip_reason);
  return j;
}

json serialize_plan(const std::vector<Plan>& plans) {
  json out = json::array();
  for (const Plan& p : plans) out.push_back(plan_to_json(p));
  return out;
}

bool is_format_extension(std::string_view ext) {
  for (const Exts& exts : extension_table())
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return true;
  return false;
}

std::string output_ext_for(const Item& item, FileFormat format) {
  const Exts& exts = extension_table()[static_cast<std::size_t>(format)];
  if (format == item.format) {
    const std::string_view name = item.name;
    const auto dot = name.rfind('.');
    // The same dot rule as in name_stem, so that the stem and this extension join back into the
    // original name.
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) {
      const std::string_view candidate = name.substr(dot + 1);
      if (is_open_format(format)) return std::string(candidate);
      const std::string lower = ascii_lower(candidate);
      // Compares in lower case but returns the item's spelling: a JPEG named Photo.JPG keeps
      // "JPG", while a JPEG named photo.png matches nothing in its row and gets "jpg".
      for (std::string_view e : exts)
        if (e == lower) return std::string(candidate);
    }
  }
  return exts.empty() ? std::string() : std::string(exts.front());
}

Plan skip_plan(const Item& item, std::string_view engine, SkipReason reason) {
  Plan plan;
  plan.id = item.id;
  plan.action = PlanAction::skip;
  plan.engine = std::string(engine);
  plan.target_format = item.format;
  plan.target_ext = output_ext_for(item, item.format);
  plan.skip_reason = reason;
  return plan;
}

}  // namespace qm
