/*
 * Runs the external tools briefly to learn their versions and what ffmpeg can do, and turns the
 * findings into JSON. engine_version leads: it locates the tool, runs it through run_listing, and
 * hands the text to version_from_line and, for ffmpeg, to parse_ffmpeg_listing. run_listing adds
 * one retry on top of run_tool_output, which maps the ways a run can end to error kinds.
 * engines_info does this for the four tools in turn, and a tool that fails becomes an entry with
 * its error instead of stopping the report.
 */
#include "tools/engine_version.h"

#include <sys/wait.h>

#include "base/lossy_utf8.h"
#include "tools/run_tool.h"

namespace qm {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The words are views into the text of `s`, which must outlive the result; callers copy a word
// into a string before they return it. Runs of whitespace count as one separator, and a blank text
// gives no words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Up to the first "\n", without a "\r" right before it.
std::string_view first_line(std::string_view s) {
  const std::size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  std::string_view line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// `run` counts the digits since the last dot, so each part needs at least one: "2.17.0" passes,
// while "2.", ".5" and "1..2" fail. A plain "7" fails for want of a dot.
bool is_dotted_number(std::string_view line) {
  if (line.find('.') == std::string_view::npos) return false;
  std::size_t run = 0;
  for (char c : line) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

// "V....D", "T.C", "|": flags of a listing line.
bool is_flags_word(std::string_view w) {
  if (w.size() < 2) return false;
  for (char c : w)
    if (c != '.' && c != '|' && !(c >= 'A' && c <= 'Z')) return false;
  return true;
}

// " V....D libx264 ..." splits into "V....D" and "libx264", and the second word is the name. Lines
// whose first word is not made of flags give none.
std::optional<std::string> listing_name(std::string_view line) {
  const auto ws = words(line);
  if (ws.size() < 2 || !is_flags_word(ws[0])) return std::nullopt;
  return std::string(ws[1]);
}

}  // namespace

RunResult<std::string> run_tool_output(const ToolContext& ctx, const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const CancelToken& cancel,
                                       std::chrono::milliseconds timeout) {
  // Only the first line of standard error is reported; its head is plenty.
  constexpr std::size_t kStderrHead = 65536;
  std::string out, err;
  // Both handlers capture locals by reference, and the texts are used only after run_program has
  // returned.
  const ProgramRun run = run_program(
      ctx, program, args, cancel, timeout, [&](std::string_view b) { out.append(b); },
      [&](std::string_view b) {
        // Bytes past the head are dropped, but the handler goes on accepting them, so a talkative
        // tool still runs to its end.
        if (err.size() < kStderrHead) err.append(b.substr(0, kStderrHead - err.size()));
      });

  using End = ProgramRun::End;
  switch (run.end) {
    case End::not_started:
    case End::wait_failed:
    case End::no_thread:
      return EngineRunError::spawn(program, run.error);
    case End::cancelled:
      return EngineRunError::cancelled();
    case End::timed_out:
      return EngineRunError::failed(program, join_args(args), no_answer_text(timeout));
    case End::exited:
      break;
  }
  // A tool killed by a signal has no exit code, so WIFEXITED is asked first; such an end counts as
  // a failure, like a non-zero code.
  if (!(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)) {
    // The inner trim removes leading blank lines, which would otherwise make the first line empty
    // and hide the real message.
    std::string message(trim(first_line(lossy_utf8(trim(err)))));
    if (message.empty()) message = "non-zero exit";
    return EngineRunError::failed(program, join_args(args), std::move(message));
  }
  return lossy_utf8(out);
}

std::optional<std::string> version_from_line(std::string_view line) {
  // The trailing space is part of the prefix. The word count is still checked below, since a line
  // may end right after it.
  static constexpr std::string_view kGifsicle = "LCDF Gifsicle ";
  if (line.substr(0, kGifsicle.size()) == kGifsicle) {
    const auto ws = words(line);
    if (ws.size() < 3) return std::nullopt;
    return std::string(ws[2]);
  }
  if (is_dotted_number(line)) return std::string(line);
  const auto ws = words(line);
  for (std::size_t i = 0; i < ws.size(); ++i) {
    // The first word equal to "version" decides: "ffmpeg version 6.1-http x" gives "6.1". When it
    // is the last word there is no version, and the first-word fallback is not tried.
    if (ws[i] != "version") continue;
    if (i + 1 == ws.size()) return std::nullopt;
    const std::string_view v = ws[i + 1];
    return std::string(v.substr(0, v.find("-http")));
  }
  // Debian's pngquant: "2.17.0 (September 2021)".
  if (!ws.empty()) return std::string(ws[0]);
  return std::nullopt;
}

RunResult<std::string> run_listing(const ToolContext& ctx, const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const CancelToken& cancel, std::chrono::milliseconds timeout) {
  auto output = run_tool_output(ctx, program, args, cancel, timeout);
  // A timeout has no error kind of its own, so it is recognised by its message. The text must
  // therefore come from no_answer_text in both functions, with the same `timeout`. A cancelled
  // caller gets no second run. In the worst case the call lasts about twice `timeout`.
  if (!output && output.error().kind == EngineRunError::Kind::failed &&
      output.error().message == no_answer_text(timeout) && !cancel.is_cancelled()) {
    output = run_tool_output(ctx, program, args, cancel, timeout);
  }
  return output;
}

RunResult<ToolInfo> engine_version(const ToolContext& ctx, std::string_view tool,
                                   const CancelToken& cancel, std::chrono::milliseconds timeout) {
  auto located = locate_tool(ctx.locator, tool);
  if (!located) return std::move(located).error();
  ToolInfo info;
  info.name = std::string(tool);
  info.path = std::move(located).value();

  const std::string flag =
      (tool == "gifsicle" || tool == "pngquant") ? "--version" : "-version";
  auto output = run_listing(ctx, info.path, {flag}, cancel, timeout);
  if (!output) return std::move(output).error();
  const std::string& text = output.value();
  std::optional<std::string> version;
  // Empty output leaves `version` unset and so ends as "no version line", just as a blank first
  // line does.
  if (!text.empty()) version = version_from_line(first_line(text));
  if (!version) return EngineRunError::failed(info.path, flag, "no version line");
  info.version = std::move(*version);

  // The bound applies to a single run, not to the whole call: ffmpeg needs three listings, each
  // tried at most twice, so up to six runs may follow one another. A failed listing fails the
  // whole probe, even though the version is already known.
  if (tool == "ffmpeg") {
    auto encoders =
        run_listing(ctx, info.path, {"-hide_banner", "-encoders"}, cancel, timeout);
    if (!encoders) return std::move(encoders).error();
    info.encoders = parse_ffmpeg_listing(encoders.value());
    auto filters = run_listing(ctx, info.path, {"-hide_banner", "-filters"}, cancel, timeout);
    if (!filters) return std::move(filters).error();
    info.filters = parse_ffmpeg_listing(filters.value());
  }
  return info;
}

// The legend above the entries looks much like them: "T.. = Timeline support" begins with a flags
// word and would yield the name "=". Such lines are therefore skipped until a dashed rule or the
// first entry ends the header. After that the legend tests are off, so an entry whose description
// holds " = " or ends in a colon keeps its name.
std::vector<std::string> parse_ffmpeg_listing(std::string_view text) {
  std::vector<std::string> names;
  bool in_header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    // Without a newline `nl` is npos and `nl + 1` would wrap to 0, leaving the text as it was and
    // the loop without an end.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::string_view line = trim(raw);
    if (in_header) {
      if (line.substr(0, 6) == "------") {
        in_header = false;
        continue;
      }
      if (line.empty() || line.find(" = ") != std::string_view::npos || line.back() == ':')
        continue;
    }
    if (auto name = listing_name(line)) {
      names.push_back(std::move(*name));
      in_header = false;
    }
  }
  return names;
}

std::set<std::string> name_set(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end());
}

// Both branches write the same keys in the same order, with null or an empty array where a value
// is absent, so a reader need not test whether a key exists.
nlohmann::ordered_json engines_info_entry(std::string_view tool, const RunResult<ToolInfo>& info) {
  nlohmann::ordered_json o;
  o["name"] = std::string(tool);
  o["ok"] = info.ok();
  if (info.ok()) {
    const ToolInfo& t = info.value();
    o["path"] = t.path.string();
    o["version"] = t.version;
    o["encoders"] = t.encoders;
    o["filters"] = t.filters;
    o["error"] = nullptr;
  } else {
    const CoreError e = run_error_to_core_error(info.error());
    o["path"] = nullptr;
    o["version"] = nullptr;
    o["encoders"] = nlohmann::ordered_json::array();
    o["filters"] = nlohmann::ordered_json::array();
    nlohmann::ordered_json err;
    err["code"] = error_code_name(e.code);
    err["message"] = e.message;
    o["error"] = std::move(err);
  }
  return o;
}

nlohmann::ordered_json engines_info(std::chrono::milliseconds bound) {
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  const CancelToken never;
  for (const char* tool : {"ffmpeg", "ffprobe", "gifsicle", "pngquant"}) {
    // The context is built anew for each tool, so the environment is read again each time and the
    // tools share no child registry.
    const ToolContext ctx = tool_context_new(engine_locator_new(), std::make_shared<AllowedRoots>());
    report.push_back(engines_info_entry(tool, engine_version(ctx, tool, never, bound)));
  }
  return report;
}

}  // namespace qm
