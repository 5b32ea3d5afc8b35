#include "model/marker.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "fs/done_marker_attr.h"
#include "base/time_format.h"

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

// Refuses a duplicated member of the top-level object; nested values are only checked for
// well-formedness by the DOM parse that follows.
class DuplicateCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && !top_keys_.insert(k).second) duplicate_ = true;
    return !duplicate_;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  bool duplicate_ = false;
  std::set<std::string> top_keys_;
};

bool read_score(const nlohmann::json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

std::optional<Marker> marker_from(const nlohmann::json* mode, const nlohmann::json* score,
                                  const nlohmann::json* version, const nlohmann::json* at) {
  if (!mode || !version || !at) return std::nullopt;
  if (!mode->is_string() || !version->is_string() || !at->is_string()) return std::nullopt;
  Marker m;
  m.mode = mode->get<std::string>();
  if (!is_quality_mode_word(m.mode)) return std::nullopt;
  if (score && !read_score(*score, m.score)) return std::nullopt;
  m.app_version = version->get<std::string>();
  m.at = at->get<std::string>();
  return m;
}

}  // namespace

bool is_quality_mode_word(std::string_view w) {
  return w == "smart" || w == "smaller" || w == "lossless" || w == "custom";
}

std::string encode_done_marker(const Marker& m) {
  std::string out = "{\"mode\":";
  append_json_string(out, m.mode);
  if (m.score) {
    out += ",\"score\":";
    if (std::isfinite(*m.score)) {
      char buf[32];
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
  // The JSON library skips a leading byte-order mark; it is not whitespace.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  DuplicateCheck check;
  if (!nlohmann::json::sax_parse(bytes, &check)) return std::nullopt;
  const auto v = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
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

Expected<std::optional<Marker>> read_done_marker(const AllowedRoots& roots,
                                                 std::string_view path) {
  QM_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, read_done_marker_attr(roots, path));
  if (!bytes) return std::optional<Marker>();
  return decode_done_marker(*bytes);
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
