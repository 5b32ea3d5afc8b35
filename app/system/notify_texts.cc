/*
 * Reads the notification preferences from JSON and builds the end-of-run text from a run's
 * counters. Both readers take their values from record_fields, which accepts an object or an array
 * and answers in key order; they then check the types and stop at the first mismatch with its
 * text. run_end_body chooses a template from the counters and fills it through fill_template and
 * size_text. Nothing here keeps state between calls.
 */
#include "system/notify_texts.h"

#include <cmath>

namespace qm::app {

using nlohmann::json;

namespace {

std::string type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "number " + v.dump();
  }
}

// A 5 where a text belongs gives "invalid type: number 5, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + type_word(v) + ", expected " + std::string(expected);
}

// A record read from an object with exactly `keys`, or an array of exactly that many values.
// Answers the field values in key order, or the reader's text.
Expected<std::vector<json>, std::string> record_fields(const json& value, std::string_view name,
                                                      const std::vector<std::string_view>& keys) {
  const std::string record = "struct " + std::string(name);
  std::vector<json> out(keys.size());
  if (value.is_array()) {
    if (value.size() != keys.size())
      return "invalid length " + std::to_string(value.size()) + ", expected " + record +
             " with " + std::to_string(keys.size()) + " elements";
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = value[i];
    return out;
  }
  if (!value.is_object()) return invalid_type(value, record);
  // Tells a missing field from one sent as null, since both leave a null in `out`.
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [k, v] : value.items()) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != k) ++i;
    if (i == keys.size()) {
      std::string expected;
      // Two keys read "`notify` or `texts`"; with more, commas separate all but the last.
      for (std::size_t j = 0; j < keys.size(); ++j)
        expected += (j == 0 ? "" : j + 1 == keys.size() ? " or " : ", ") +
                    ("`" + std::string(keys[j]) + "`");
      return "unknown field `" + k + "`, expected " + expected;
    }
    out[i] = v;
    seen[i] = true;
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return "missing field `" + std::string(keys[i]) + "`";
  return out;
}

}  // namespace

Expected<NotifyTexts, std::string> read_notify_texts(const json& value) {
  auto fields = record_fields(value, "NotifyTexts", {"title", "files", "fileOne", "saved", "failed"});
  if (!fields.ok()) return fields.error();
  // The slots must follow the order of the key list above, because the values are matched by index
  // alone.
  std::string* slots[5];
  NotifyTexts t;
  slots[0] = &t.title, slots[1] = &t.files, slots[2] = &t.file_one, slots[3] = &t.saved,
  slots[4] = &t.failed;
  for (std::size_t i = 0; i < 5; ++i) {
    const json& v = (*fields)[i];
    if (!v.is_string()) return invalid_type(v, "a string");
    *slots[i] = v.get<std::string>();
  }
  return t;
}

Expected<SystemPrefs, std::string> read_system_prefs(const json& value) {
  auto fields = record_fields(value, "SystemPrefs", {"notify", "texts"});
  if (!fields.ok()) return fields.error();
  // Checked before the texts, so when both are wrong the error names this one.
  const json& notify = (*fields)[0];
  if (!notify.is_boolean()) return invalid_type(notify, "a boolean");
  auto texts = read_notify_texts((*fields)[1]);
  if (!texts.ok()) return texts.error();
  return SystemPrefs{notify.get<bool>(), std::move(texts).value()};
}

std::string fill_template(std::string text,
                          const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  for (const auto& [key, value] : pairs) {
    const std::string placeholder = "{" + std::string(key) + "}";
    std::string out;
    // `from` moves past each placeholder in the old text, so a value containing its own
    // placeholder is not expanded again and cannot loop.
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos;
         from = at + placeholder.size())
      out.append(text, from, at - from).append(value);
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

std::string size_text(std::uint64_t bytes) {
  struct Unit {
    const char* name;
    std::uint64_t divisor;
    int decimals;
  };
  static constexpr Unit kUnits[] = {{"B", 1, 0},
                                    {"KB", 1'000, 0},
                                    {"MB", 1'000'000, 1},
                                    {"GB", 1'000'000'000, 2},
                                    {"TB", 1'000'000'000'000, 2}};
  std::string text;
  // Tries each unit until the figure falls below 1000; TB, the last, takes whatever remains.
  // 1,234,567 bytes is 1235 in KB, so it goes on to "1.2 MB".
  for (const Unit& u : kUnits) {
    // The figure in hundredths or tenths, rounded to the nearest, halves to the even digit.
    unsigned __int128 scale = u.decimals == 0 ? 1 : u.decimals == 1 ? 10 : 100;
    // 128 bits, because a large byte count times 100 would overflow 64.
    unsigned __int128 num = static_cast<unsigned __int128>(bytes) * scale;
    unsigned __int128 q = num / u.divisor, r = num % u.divisor;
    // 2,500 bytes stays at "2 KB", while 3,500 becomes "4 KB".
    if (2 * r > u.divisor || (2 * r == u.divisor && (q & 1))) ++q;
    auto whole = static_cast<std::uint64_t>(q / scale);
    auto frac = static_cast<unsigned>(q % scale);
    text = std::to_string(whole);
    if (u.decimals > 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zero: 1,050,000,000 bytes has whole 1 and frac 5, giving "1.05 GB".
      // `frac` is below `scale`, so the padding length cannot go negative.
      text += "." + std::string(static_cast<std::size_t>(u.decimals) - f.size(), '0') + f;
    }
    text += " ";
    text += u.name;
    // Tests the rounded figure: 999,500 bytes rounds to 1000 in KB, so it is shown as "1.0 MB" and
    // not "1000 KB".
    if (whole < 1000) break;
  }
  return text;
}

unsigned progress_percent(double fraction) {
  // Not a number must be caught here: it would pass the comparisons, and converting it to unsigned
  // is undefined.
  if (std::isnan(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  // Rounding down keeps an unfinished run from showing 100: 0.999 gives 99.
  return static_cast<unsigned>(std::floor(fraction * 100));
}

std::optional<std::string> run_end_body(const RunTotals& totals, const NotifyTexts& texts) {
  // Counted as the queue's 32-bit counters add.
  const std::uint32_t n = static_cast<std::uint32_t>(totals.done) +
                          static_cast<std::uint32_t>(totals.failed) +
                          static_cast<std::uint32_t>(totals.skipped);
  if (n == 0) return std::nullopt;
  const std::string count = std::to_string(n);
  const std::string files = n == 1 ? texts.file_one : fill_template(texts.files, {{"n", count}});
  // One failed file is enough to choose this text, which offers no size or percentage.
  if (totals.failed > 0)
    return fill_template(texts.failed, {{"files", files},
                                        {"n", count},
                                        {"failed", std::to_string(totals.failed)}});
  // Output larger than the input counts as nothing saved; the plain unsigned difference would
  // wrap.
  const std::uint64_t saved =
      totals.bytes_after > totals.bytes_before ? 0 : totals.bytes_before - totals.bytes_after;
  long long percent = 0;
  // With no input bytes the percentage stays 0, avoiding a division by zero. From 1,000,000 to
  // 750,000 bytes gives "250 KB" and "25%".
  if (totals.bytes_before != 0) {
    double p = (1.0 - static_cast<double>(totals.bytes_after) /
                          static_cast<double>(totals.bytes_before)) * 100.0;
    percent = std::max(0LL, static_cast<long long>(std::round(p)));
  }
  // "files" goes in first, so a "{n}" left in the single-file text is still filled by the next
  // pair.
  return fill_template(texts.saved, {{"files", files},
                                     {"n", count},
                                     {"saved", size_text(saved)},
                                     {"p", std::to_string(percent) + "%"}});
}

}  // namespace qm::app
