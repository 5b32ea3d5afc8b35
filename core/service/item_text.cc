/*
 * Writes an item as one JSON object by appending to the caller's string, so many records can grow
 * in a single buffer. A small member writer keeps the braces and commas, helpers write strings and
 * integers, and the nested info object gets its own writer on the same string. Nothing here sorts
 * the members, so the order of the calls is the order of the keys.
 */
#include "service/item_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/json_text.h"
#include "base/lossy_utf8.h"
#include "base/wire_number.h"
#include "model/marker.h"

namespace qm {
namespace {

// Bytes that need no escape are copied in runs: plain marks where the current run starts, and each
// escape first flushes the run before it. The last run goes out after the loop.
void put_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {  // rare: the dump's own replacement of the bad bytes
    out += dump_json(nlohmann::json(std::string(s)));
    return;
  }
  static constexpr char kEscapeHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only control bytes below 0x20 get here, so two hex digits are enough: 0x1f gives the
        // digits 1 and f.
        out += "\\u00";
        out += kEscapeHex[c >> 4];
        out += kEscapeHex[c & 0xf];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

template <typename N>
void put_json_number(std::string& out, N v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Writes `"key":` after a comma when a member came before.
class TextMembers {
 public:
  explicit TextMembers(std::string& out) : out_(out) { out_ += '{'; }
  // The key is written unescaped, so it must need no escaping; the caller must append exactly one
  // value to the returned string before the next key.
  std::string& key(std::string_view k) {
    if (any_) out_ += ',';
    any_ = true;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  void put(std::string_view k, std::string_view v) { put_json_string(key(k), v); }
  // A bare const char* value would pick this overload over the string_view one, so text must come
  // as string_view or std::string.
  void put(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void put_int(std::string_view k, std::int64_t v) { put_json_number(key(k), v); }
  void put_uint(std::string_view k, std::uint64_t v) { put_json_number(key(k), v); }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool any_ = false;
};

void append_info_text(std::string& out, const MediaInfo& m) {
  TextMembers o(out);
  if (m.animated) o.put("animated", *m.animated);
  if (m.audio_codec) o.put("audioCodec", *m.audio_codec);
  if (m.bit_depth) o.put_uint("bitDepth", *m.bit_depth);
  if (m.bitrate) o.put_uint("bitrate", *m.bitrate);
  if (m.codec) o.put("codec", *m.codec);
  if (m.duration_ms) o.put_uint("durationMs", *m.duration_ms);
  if (m.embedded_video) o.put("embeddedVideo", *m.embedded_video);
  if (m.encrypted) o.put("encrypted", *m.encrypted);
  // JSON has no infinity or NaN, so such a rate is left out like an absent one.
  if (m.fps && std::isfinite(*m.fps)) o.key("fps") += dump_json(nlohmann::json(*m.fps));
  if (m.has_alpha) o.put("hasAlpha", *m.has_alpha);
  if (m.has_audio) o.put("hasAudio", *m.has_audio);
  if (m.hdr) o.put("hdr", hdr_name(*m.hdr));
  if (m.height) o.put_uint("height", *m.height);
  if (m.pages) o.put_uint("pages", *m.pages);
  if (m.is_signed) o.put("signed", *m.is_signed);
  if (m.width) o.put_uint("width", *m.width);
  o.end();
}

}  // namespace

void append_item_text(std::string& out, const Item& it) {
  TextMembers o(out);
  o.put("dir", it.dir);
  o.put("ext", it.ext);
  o.put("format", format_name(it.format));
  o.put("id", it.id);
  // The nested writer has its own comma state, so the outer one still puts a comma before the next
  // key.
  append_info_text(o.key("info"), it.info);
  o.put("kind", kind_name(it.kind));
  if (it.marker) o.key("marker") += dump_json(marker_to_json(*it.marker));
  o.put_int("modifiedAt", safe_integer(it.modified_at));
  o.put("name", it.name);
  o.put("path", it.path);
  if (it.rel_path) o.put("relPath", *it.rel_path);
  if (it.root_id) o.put("rootId", *it.root_id);
  o.put_uint("size", safe_count(it.size));
  o.put("supported", it.supported);
  if (it.unsupported_reason) o.put("unsupportedReason", unsupported_reason_name(*it.unsupported_reason));
  o.end();
}

}  // namespace qm
