/*
 * Turns version text into numbers and identifiers and decides which of two versions comes later.
 * parse_sem_version cuts the text into parts and refuses any part that breaks the strict form;
 * compare_sem_versions then works on parsed versions alone and relies on those checks, above all
 * on numeric identifiers having no leading zeros. is_newer_version runs both steps and answers
 * false when either text does not parse, so an unreadable version never counts as newer. No state
 * is kept between calls.
 */
#include "updater/version_order.h"

#include <algorithm>
#include <charconv>

namespace qm::app {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "0" passes and "01" does not. A value above the uint64_t range, such as 18446744073709551616,
// makes from_chars report an error and gives nothing instead of wrapping.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives one field more than there are separators, keeping empty ones: "1..2" yields "1", "" and
// "2". The callers depend on this to refuse stray dots. The views point into `s`.
std::vector<std::string_view> split_fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<SemVersion> parse_sem_version(std::string_view text) {
  // The build part goes first because it may hold a dash: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_fields(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash splits; "1.0.0-a-b" has the single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  auto core = split_fields(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVersion v;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (has_pre) {
    for (std::string_view id : split_fields(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

int compare_sem_versions(const SemVersion& a, const SemVersion& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros, a longer number is the greater one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // Equal lengths make text order the numeric order, so identifiers too long for uint64_t
      // still compare correctly.
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.prerelease.size(), b.prerelease.size());
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto o = parse_sem_version(offered);
  auto r = parse_sem_version(running);
  return o && r && compare_sem_versions(*o, *r) > 0;
}

}  // namespace qm::app
