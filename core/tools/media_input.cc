/*
 * Builds the ffmpeg and ffprobe arguments that restrict an input's formats and protocols, and
 * checks finished argument lists for them. The builder and the checker share the same flag and
 * list constants, so a list made by push_media_input passes check_media_inputs_confined.
 */
#include "tools/media_input.h"

namespace qm {
namespace {

constexpr std::string_view kProtocolFlag = "-protocol_whitelist";
constexpr std::string_view kFormatFlag = "-format_whitelist";

// Whether one name of the comma list `names` is on the comma list `list`.
bool any_name_listed(std::string_view names, std::string_view list) {
  while (!names.empty()) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    std::string_view rest = list;
    while (!name.empty() && !rest.empty()) {
      const auto c = rest.find(',');
      // Whole names are compared: "mov,mp4" matches through "mov", but "mpegtsraw" does not match
      // "mpegts".
      if (rest.substr(0, c) == name) return true;
      rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
    }
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string> media_input_options() {
  return {std::string(kProtocolFlag), std::string(kMediaProtocolWhitelist),
          std::string(kFormatFlag), std::string(kMediaFormatWhitelist)};
}

void push_media_input(std::vector<std::string>& args, std::string path) {
  // The options are repeated for each input because ffmpeg applies input options only to the next
  // "-i".
  for (std::string& o : media_input_options()) args.push_back(std::move(o));
  args.emplace_back("-i");
  args.push_back(std::move(path));
}

bool media_format_allowed(std::string_view format_name) {
  return any_name_listed(format_name, kMediaFormatWhitelist);
}

Status check_media_inputs_confined(std::string_view tool, const std::vector<std::string>& args) {
  const bool ffmpeg = tool == "ffmpeg";
  if (!ffmpeg && tool != "ffprobe") return {};
  if (args.size() == 1 && args[0] == "-version") return {};
  // ffmpeg: both options since the previous "-i" before every "-i"; ffprobe: both present.
  bool protocols = false;
  bool formats = false;
  bool confined = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == kProtocolFlag && has_value) {
      // The value must equal the list exactly, and a later flag overrides an earlier one. Stepping
      // over the value keeps it from being read as an option itself.
      protocols = args[++i] == kMediaProtocolWhitelist;
    } else if (args[i] == kFormatFlag && has_value) {
      formats = args[++i] == kMediaFormatWhitelist;
    } else if (ffmpeg && args[i] == "-i") {
      // `confined` never recovers: in "<options> -i a -i b" the flags are cleared after the first
      // input, so the second makes the whole list fail.
      confined = confined && protocols && formats;
      protocols = formats = false;
      ++i;
    }
  }
  if (!ffmpeg) confined = protocols && formats;
  if (confined) return {};
  return core_error(ErrorCode::internal,
                    std::string(tool) + ": an input without the media format and protocol lists");
}

}  // namespace qm
