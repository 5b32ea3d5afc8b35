/*
 * Decides whether the support prompt is due, from a configured link and a small JSON record on
 * disk. accept_family_config yields the link and the folder; without them status answers "not
 * configured", dismiss and open fail, and nothing is recorded. Reads pass through load_object and
 * record_of, which turn bad content into an empty record. Writes pass through support_state_store,
 * which reads the file again, merges and replaces it. That function takes no lock itself:
 * record_first_seen and support_dismiss hold file_lock around it.
 */
#include "support/support_state.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/unicode_space.h"
#include "quillmark/dates.h"
#include "quillmark/files.h"
#include "quillmark/text.h"

namespace qm::app {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSupportNotConfigured = "Support Quill is not configured (plugins.family)";

bool is_control(uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// No white space or control character anywhere in the address.
bool plain_characters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (unicode_space_at(s.substr(i))) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    if (is_control(b)) return false;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
    ++i;
  }
  return true;
}

// An empty file answers an empty string, not none: inserting nothing sets the fail bit on `out`,
// while only `in` is checked.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The file's object; an empty one for anything else.
json load_object(const fs::path& family_dir) {
  auto text = read_whole(family_dir / "state.json");
  // Text that lossy_utf8 would alter, or that nests deeper than kMaxJsonDepth, counts as an empty
  // object before the parser sees it.
  if (!text || lossy_utf8(*text) != *text || !json_text_depth_within(*text, kMaxJsonDepth))
    return json::object();
  // With exceptions off, a syntax error comes back as a discarded value, which the next test
  // catches.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return json::object();
  return doc;
}

// Each field is judged alone: a wrong type or an impossible date leaves that field at its default
// and the other still counts.
SupportRecord record_of(const json& doc) {
  SupportRecord r;
  if (auto it = doc.find("firstSeen"); it != doc.end() && it->is_string())
    r.first_seen = parse_day_text(it->get_ref<const std::string&>());
  if (auto it = doc.find("supportDismissed"); it != doc.end() && it->is_boolean())
    r.dismissed = it->get<bool>();
  return r;
}

std::atomic<uint64_t> g_write_counter{0};

json status_of(const SupportState& state, int64_t today) {
  if (!state.family) return json{{"configured", false}, {"due", false}};
  const SupportRecord r = support_state_load(state.family->family_dir);
  // First seen on day 100, the prompt is not due on day 113 (13 days) and is due from day 114. A
  // first day in the future gives a negative difference, so it is not due either.
  const bool due = !r.dismissed && r.first_seen && today - *r.first_seen >= 14;
  return json{{"configured", true}, {"due", due}};
}

}  // namespace

std::optional<FamilyConfig> accept_family_config(const json& plugins, const EnvLookup& env) {
  if (!plugins.is_object()) return std::nullopt;
  auto family = plugins.find("family");
  if (family == plugins.end()) return std::nullopt;
  std::string url;
  if (family->is_object() && !family->empty())
    if (auto u = family->find("supportUrl"); u != family->end() && u->is_string())
      url = std::string(trim_unicode_space(u->get_ref<const std::string&>()));
  constexpr std::string_view kScheme = "https://";
  // The match is case-sensitive. A missing or non-string supportUrl left `url` empty and ends here
  // too.
  if (url.size() < kScheme.size() || !url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  // The authority runs to the first '/', '?' or '#', or to the end: "host:8/a?b" gives "host:8".
  // User information ("a@host") and a port without a host (":8") are refused below.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.front() == ':')
    return std::nullopt;
  if (!plain_characters(url)) return std::nullopt;

  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  // A relative or empty XDG_DATA_HOME is ignored in favour of the default under HOME.
  fs::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    base = *xdg;
  else
    base = fs::path(*home) / ".local" / "share";
  return FamilyConfig{url, base / std::string(kFamilyId)};
}

int64_t today_day_number() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : secs / 86400;
}

std::string day_text(int64_t day) {
  const CivilDate d = civil_from_days(day);
  // The zero padding keeps years 0 to 9999 at the ten characters parse_day_text demands.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month,
                d.day);
  return buf;
}

std::optional<int64_t> parse_day_text(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  // Digits are checked first because num() subtracts '0' without looking.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const CivilDate want{num(0, 4), static_cast<unsigned>(num(5, 2)),
                       static_cast<unsigned>(num(8, 2))};
  const int64_t day = days_from_civil(want);
  // The round trip refuses dates that do not exist: 2023-02-30 cannot come back from a day number
  // as itself.
  if (civil_from_days(day) != want) return std::nullopt;
  return day;
}

SupportRecord support_state_load(const fs::path& family_dir) {
  return record_of(load_object(family_dir));
}

Expected<SupportRecord> support_state_store(const fs::path& family_dir,
                                            std::optional<int64_t> record_day, bool dismiss) {
  // Merging into the whole document, not just the record, keeps keys this code does not know.
  json doc = load_object(family_dir);
  const SupportRecord file = record_of(doc);
  SupportRecord merged;
  // A dismissal is sticky: passing false never clears one already in the file.
  merged.dismissed = file.dismissed || dismiss;
  if (file.first_seen) {
    // The earlier day wins: with 100 in the file, 90 replaces it, while 110 or no day keeps 100.
    merged.first_seen = record_day && *record_day < *file.first_seen ? record_day : file.first_seen;
    if (merged == file) return merged;
  } else {
    merged.first_seen = record_day;
    // Without a day in the file, only a new day or a new dismissal is worth a write.
    if (!record_day && merged.dismissed == file.dismissed) return merged;
  }
  if (merged.first_seen) doc["firstSeen"] = day_text(*merged.first_seen);
  if (merged.dismissed) doc["supportDismissed"] = true;

  std::error_code ec;
  fs::create_directories(family_dir, ec);
  if (ec) return core_error(ErrorCode::io, family_dir.string() + ": " + ec.message());
  const fs::path target = family_dir / "state.json";
  AtomicWriteOptions options;
  options.mode = 0666;
  // The process id separates processes sharing the folder, and the counter separates writes within
  // this one.
  options.temp_name = [](int) {
    return ".state.json." + std::to_string(::getpid()) + "." +
           std::to_string(g_write_counter.fetch_add(1)) + ".tmp";
  };
  const std::string text =
      doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (int err = replace_file_atomic(target, text, options))
    return io_core_error(target.string(), err);
  return merged;
}

void record_first_seen(SupportState& state, int64_t today) {
  if (!state.family) return;
  // Carried out of the locked block so that standard error is written after file_lock is released.
  Status failed;
  {
    std::lock_guard lk(state.file_lock);
    // Checked under the same lock as the store, so no other thread using file_lock can record a
    // day in between.
    if (support_state_load(state.family->family_dir).first_seen) return;
    auto stored = support_state_store(state.family->family_dir, today, false);
    if (!stored.ok()) failed = stored.error();
  }
  if (!failed.ok())
    std::fprintf(stderr, "[quillmark] support: %s\n", support_error_text(failed.error()).c_str());
}

json support_status(const SupportState& state, int64_t today) { return status_of(state, today); }

Expected<json> support_dismiss(SupportState& state, int64_t today) {
  if (!state.family)
    return core_error(ErrorCode::not_implemented, std::string(kSupportNotConfigured));
  {
    // No first day is passed, so dismissing never starts the waiting period. The lock ends before
    // status_of reads the file again for the answer.
    std::lock_guard lk(state.file_lock);
    auto stored = support_state_store(state.family->family_dir, std::nullopt, true);
    if (!stored.ok()) return core_error(ErrorCode::io, stored.error().message);
  }
  return status_of(state, today);
}

Expected<json> support_open(const SupportState& state) {
  if (!state.family)
    return core_error(ErrorCode::not_implemented, std::string(kSupportNotConfigured));
  if (!state.open_link) return core_error(ErrorCode::io, "no link opener");
  // The opener answers a text only on failure; success becomes a JSON null.
  if (auto failed = state.open_link(state.family->support_url))
    return core_error(ErrorCode::io, *failed);
  return json(nullptr);
}

std::string support_error_text(const CoreError& error) { return error.message; }

}  // namespace qm::app
