// The notification preferences the front end sends and the end-of-run texts built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"

namespace qm::app {

struct NotifyTexts {
  std::string title;     // empty: "Quillmark"
  std::string files;     // "{n}"
  std::string file_one;  // used unchanged
  std::string saved;     // "{files}", "{n}", "{saved}", "{p}"
  std::string failed;    // "{files}", "{n}", "{failed}"

  bool operator==(const NotifyTexts&) const = default;
};

struct SystemPrefs {
  bool notify = false;
  NotifyTexts texts;

  bool operator==(const SystemPrefs&) const = default;
};

// Reads the record from an object with exactly its camelCase keys, or from an array of its
// field values in order. The error is the reader's text.
Expected<SystemPrefs, std::string> read_system_prefs(const nlohmann::json& value);
Expected<NotifyTexts, std::string> read_notify_texts(const nlohmann::json& value);

// Replaces "{key}" by value, pair by pair in order, left to right without overlap; a value put
// in by one pair is searched again by the pairs after it.
std::string fill_template(std::string text,
                          const std::vector<std::pair<std::string_view, std::string>>& pairs);

// Saved bytes in decimal units: "999 B", "1 KB", "1.0 MB", "1.23 GB".
std::string size_text(std::uint64_t bytes);

// floor(fraction × 100) with the fraction clamped to 0..1; not a number counts as 0.
unsigned progress_percent(double fraction);

// The counters of a queue state the end of a run reads.
struct RunTotals {
  std::uint64_t done = 0, failed = 0, skipped = 0;
  std::uint64_t bytes_before = 0, bytes_after = 0;
};

// The notification body; none when no file finished (cancelled files do not count).
std::optional<std::string> run_end_body(const RunTotals& totals, const NotifyTexts& texts);

}  // namespace qm::app
