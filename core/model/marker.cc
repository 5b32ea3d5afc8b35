/*
 * Builds, writes and reads the done-marker, a small JSON record kept in a file attribute. On the
 * way out build_done_marker fills a Marker, and write_done_marker passes it through
 * encode_done_marker to the attribute. On the way back read_done_marker hands the attribute's
 * bytes to decode_done_marker, which brings the object and the array form down to the same four
 * pointers so that marker_from alone decides what is valid.
 */
#include "model/marker.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/json_record.h"
#include "base/time_format.h"
#include "fs/done_marker_attr.h"

namespace qm {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;  // other bytes unchanged
        }
    }
  }
  out += '"';
}

// mode, appVersion and at are strings (mode one of the four words); score is a number or null.
std::optional<Marker> marker_from(const nlohmann::json* mode, const nlohmann::json* score,
                                  const nlohmann::json* version, const nlohmann::json* at) {
  if (!mode || !version || !at) return std::nullopt;
  auto m = read_json_string(*mode);
  auto v = read_json_string(*version);
  auto a = read_json_string(*at);
  if (!m.ok() || !v.ok() || !a.ok() || !is_quality_mode_word(*m)) return std::nullopt;
  Marker marker{std::move(*m), std::nullopt, std::move(*v), std::move(*a)};
  // A missing score and a JSON null both mean no score, but a score that does not read as a number
  // rejects the whole marker.
  if (score && !score->is_null()) {
    auto s = read_json_f64(*score);
    if (!s.ok()) return std::nullopt;
    marker.score = *s;
  }
  return marker;
}

}  // namespace

bool is_quality_mode_word(std::string_view w) {
  // marker_from rejects a marker whose mode is not listed here, so a new mode word must be added
  // before markers carrying it can be read back.
  return w == "smart" || w == "smaller" || w == "lossless" || w == "custom";
}

std::string encode_done_marker(const Marker& m) {
  std::string out = "{\"mode\":";
  append_json_string(out, m.mode);
  if (m.score) {
    out += ",\"score\":";
    // JSON has no form for infinity or NaN; the null written instead reads back as a marker
    // without a score.
    if (std::isfinite(*m.score)) {
      char buf[32];
      // A double's shortest form takes at most 24 characters, so 32 are enough. to_chars adds no
      // terminator, hence the append up to r.ptr.
      const auto r = std::to_chars(buf, buf + sizeof buf, *m.score);  // shortest round trip
      out.append(buf, r.ptr);
    } else {
      out += "null";
    }
  }
  out += ",\"appVersion\":";
  append_json_string(out, m.app_version);
  out += ",\"at\":";
  append_json_string(out, m.at);
  out += '}';
  return out;
}

std::optional<Marker> decode_done_marker(std::string_view bytes) {
  const auto parsed = parse_json_record(bytes);
  if (!parsed.ok()) return std::nullopt;
  const nlohmann::json& v = *parsed;
  if (v.is_object()) {
    auto member = [&](const char* name) -> const nlohmann::json* {
      const auto it = v.find(name);
      return it == v.end() ? nullptr : &*it;
    };
    return marker_from(member("mode"), member("score"), member("appVersion"), member("at"));
  }
  if (v.is_array() && v.size() == 4) return marker_from(&v[0], &v[1], &v[2], &v[3]);
  return std::nullopt;
}

Marker build_done_marker(QualityMode mode, std::optional<double> score) {
  return Marker{std::string(quality_mode_name(mode)), score, QM_APP_VERSION,
                format_utc(std::chrono::system_clock::now())};
}

Expected<bool> write_done_marker(const AllowedRoots& roots, std::string_view path,
                                 const Marker& marker) {
  return write_done_marker_attr(roots, path, encode_done_marker(marker));
}

DoneMarkerRead read_done_marker(const CheckedFile& file) {
  const XattrValue v = file.xattr_value(kDoneMarkerAttr);
  DoneMarkerRead read;
  // Only kUnsupported clears kept; other states without a value leave it true and the marker
  // empty.
  read.kept = v.state != XattrValue::State::kUnsupported;
  if (v.state == XattrValue::State::kPresent) read.marker = decode_done_marker(v.value);
  return read;
}

nlohmann::json marker_to_json(const Marker& m) {
  nlohmann::json j = nlohmann::json::object();
  j["mode"] = m.mode;
  if (m.score && std::isfinite(*m.score)) j["score"] = *m.score;
  j["appVersion"] = m.app_version;
  j["at"] = m.at;
  return j;
}

}  // namespace qm
