// The container and stream records of an ffprobe report (the item summary is media_probe.cc).
#include "probe/media_probe.h"

#include <cmath>
#include <limits>

#include "base/trim.h"

namespace qm {
namespace {

using nlohmann::json;

// Like the other _of readers here, this folds an absent member, a parent that is no object and an
// unusable value into one empty result, so callers can apply value_or without asking which of them
// happened.
std::optional<std::string> text_of(const json& obj, std::string_view name) {
  const json* v = json_member(obj, name);
  return v ? json_text_field(*v) : std::nullopt;
}

// codec_name and format_name: the string as it stands, empty when missing.
std::string raw_text(const json& obj, std::string_view name) {
  const json* v = json_member(obj, name);
  // The type test comes first because get<std::string>() throws on any other JSON type. The text
  // is neither trimmed nor filtered, so "unknown" stays "unknown" here, while text_of would turn
  // it into none.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::uint64_t> uint_of(const json& obj, std::string_view name) {
  const json* v = json_member(obj, name);
  return v ? qm::json_int_field(*v) : std::nullopt;
}

std::optional<std::uint32_t> uint32_of(const json& obj, std::string_view name) {
  const json* v = json_member(obj, name);
  return v ? qm::json_int_field32(*v) : std::nullopt;
}

std::optional<double> float_of(const json& obj, std::string_view name) {
  const json* v = json_member(obj, name);
  return v ? qm::json_float_field(*v) : std::nullopt;
}

// Only a JSON number that is a non-negative integer.
std::optional<std::uint64_t> count_of(const json& obj, std::string_view name) {
  const json* v = json_member(obj, name);
  if (!v) return std::nullopt;
  // A number written as a string, such as "1920", is none here, although uint_of goes through a
  // reader that takes strings too.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto x = v->get<std::int64_t>();
    if (x >= 0) return static_cast<std::uint64_t>(x);
  }
  return std::nullopt;
}

// A count beyond 32 bits is cut to its low half and not refused: 4294967298 reads as 2. Negative
// numbers and strings are none, as in count_of.
std::optional<std::uint32_t> low32_of(const json& obj, std::string_view name) {
  const auto v = count_of(obj, name);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

// A JSON integer other than 0 in the stream's "disposition" object.
bool disposition_flag(const json& stream, std::string_view name) {
  const json* d = json_member(stream, "disposition");
  if (!d) return false;
  const json* f = json_member(*d, name);
  if (!f) return false;
  // Unsigned is tested first because is_number_integer() is also true for unsigned values. A JSON
  // true or a string "1" does not count as set.
  if (f->is_number_unsigned()) return f->get<std::uint64_t>() != 0;
  if (f->is_number_integer()) return f->get<std::int64_t>() != 0;
  return false;
}

std::optional<std::uint64_t> stream_bit_rate(const json& stream) {
  if (const auto b = uint_of(stream, "bit_rate"); b && *b != 0) return b;
  // Reached when the stream states no rate or states 0. The tag is text, so it is wrapped in a
  // JSON string to pass through the same integer reader as ordinary fields.
  if (const auto bps = stream_tag(stream, "BPS")) return qm::json_int_field(json(*bps));
  return std::nullopt;
}

// The stream's own duration above 0, else its Matroska "DURATION" tag.
std::optional<double> stream_duration(const json& stream) {
  if (const auto d = float_of(stream, "duration"); d && *d > 0) return d;
  if (const auto tag = stream_tag(stream, "DURATION")) return parse_tag_duration(*tag);
  return std::nullopt;
}

// A number, or "a/b" (a text without "/" reads as a/1); none when b is 0.
std::optional<double> parse_ratio_value(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = v.get_ref<const std::string&>();
  const auto slash = s.find('/');
  // Without a slash, substr(0, npos) is the whole text, so this one line reads both "a" and the
  // numerator of "a/b". For example "34000/50000" gives 34000 here and 0.68 at the end.
  const auto num = qm::json_float_field(json(std::string(trim(s.substr(0, slash)))));
  // This must return before the denominator is read: npos + 1 wraps to 0, so the whole text would
  // be read again as its own divisor and every plain nonzero number would come out as 1.
  if (slash == std::string_view::npos) return num;
  const auto den = qm::json_float_field(json(std::string(trim(s.substr(slash + 1)))));
  if (!num || !den || *den == 0) return std::nullopt;
  const double r = *num / *den;
  // Two finite operands can still overflow when divided, as 1e308 by 1e-10 does, so the quotient
  // is tested as well.
  return std::isfinite(r) ? std::optional<double>(r) : std::nullopt;
}

std::optional<double> ratio_of(const json& obj, const std::string& name) {
  const json* v = json_member(obj, name);
  return v ? parse_ratio_value(*v) : std::nullopt;
}

std::optional<std::pair<double, double>> read_chromaticity(const json& entry,
                                                           const std::string& name) {
  const auto x = ratio_of(entry, name + "_x");
  const auto y = ratio_of(entry, name + "_y");
  // A point with only one readable coordinate is dropped whole, which in turn makes
  // read_hdr_side_data skip the entry.
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

MediaStream read_video(const json& s, std::uint64_t index, std::string codec) {
  MediaStream v;
  v.index = index;
  v.codec_name = std::move(codec);
  if (const json* r = json_member(s, "avg_frame_rate")) v.avg_frame_rate = qm::parse_rational(*r);
  if (const json* r = json_member(s, "r_frame_rate")) v.r_frame_rate = qm::parse_rational(*r);
  // The difference is relative to r_frame_rate: 29.97 against 30 is 0.001, so constant, while 24
  // against 30 is 0.2, so variable. With either rate missing, vfr stays false.
  if (v.avg_frame_rate && v.r_frame_rate)
    v.vfr = std::abs(*v.avg_frame_rate - *v.r_frame_rate) / *v.r_frame_rate > 0.01;
  v.profile = text_of(s, "profile");
  // Calling front() needs a non-empty string, which holds because json_text_field turns empty text
  // into none.
  if (auto tag = text_of(s, "codec_tag_string"); tag && tag->front() != '[') v.codec_tag = tag;
  v.width = low32_of(s, "width").value_or(0);
  v.height = low32_of(s, "height").value_or(0);
  v.pix_fmt = text_of(s, "pix_fmt");
  v.bit_depth = qm::stream_bit_depth(s).value_or(8);
  v.color_primaries = text_of(s, "color_primaries");
  v.color_transfer = text_of(s, "color_transfer");
  v.color_space = text_of(s, "color_space");
  v.color_range = text_of(s, "color_range");
  if (const auto n = uint_of(s, "nb_frames"); n && *n != 0) v.nb_frames = n;
  v.bit_rate = stream_bit_rate(s);
  v.duration = stream_duration(s);
  if (const json* side = json_member(s, "side_data_list")) read_hdr_side_data(*side, v);
  return v;
}

AudioStream read_audio(const json& s, std::uint64_t index, std::string codec) {
  AudioStream a;
  a.index = index;
  a.codec_name = std::move(codec);
  a.profile = text_of(s, "profile");
  a.channels = low32_of(s, "channels").value_or(2);
  a.channel_layout = text_of(s, "channel_layout");
  // ffprobe writes the sample rate as a JSON string but the channel count as a number, so this
  // field needs the reader that accepts strings; low32_of would always fall back to 48000.
  a.sample_rate = uint32_of(s, "sample_rate").value_or(48000);
  a.sample_fmt = text_of(s, "sample_fmt");
  if (const auto b = uint32_of(s, "bits_per_raw_sample"); b && *b != 0) {
    a.bit_depth = b;
  } else if (a.codec_name.rfind("pcm_", 0) == 0) {
    // bits_per_sample is used for "pcm_" codecs alone: pcm_s16le with 16 gives 16, whereas any
    // other codec without bits_per_raw_sample keeps no depth.
    if (const auto bs = uint32_of(s, "bits_per_sample"); bs && *bs != 0) a.bit_depth = bs;
  }
  a.bit_rate = stream_bit_rate(s);
  if (auto lang = stream_tag(s, "language"); lang && *lang != "und") a.language = lang;
  a.title = stream_tag(s, "title");
  a.duration = stream_duration(s);
  a.is_default = disposition_flag(s, "default");
  return a;
}

}  // namespace

// The pointer refers into `obj`, so it is valid only while that JSON value lives unchanged. A
// member holding JSON null still gives a non-null pointer, so callers must check the value's type.
const json* json_member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> json_text_field(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = trim(v.get_ref<const std::string&>());
  // The placeholder words are compared exactly and after trimming, so " unknown " is none but
  // "Unknown" is kept as text.
  if (t.empty() || t == "N/A" || t == "unknown" || t == "unspecified") return std::nullopt;
  return std::string(t);
}

std::optional<std::string> stream_tag(const json& stream, std::string_view key) {
  const json* tags = json_member(stream, "tags");
  if (!tags) return std::nullopt;
  // The upper-case key is also tried when the first tag exists but holds a placeholder such as
  // "N/A". A mixed-case key like "Language" matches neither lookup for "language".
  if (auto v = text_of(*tags, key)) return v;
  std::string upper(key);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text_of(*tags, upper);
}

std::optional<double> parse_tag_duration(std::string_view text) {
  text = trim(text);
  const auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto h = qm::json_int_field(json(std::string(text.substr(0, c1))));
  const auto m = qm::json_int_field(json(std::string(text.substr(c1 + 1, c2 - c1 - 1))));
  const auto s = qm::json_float_field(json(std::string(text.substr(c2 + 1))));
  // "0:01:30.500000000" passes with 0, 1 and 30.5 and gives 90.5 seconds. The cap on hours keeps
  // the sum far below the range where a double loses precision.
  if (!h || !m || !s || *s < 0 || *h > 1'000'000 || *m >= 60) return std::nullopt;
  const double d = static_cast<double>(*h) * 3600.0 + static_cast<double>(*m) * 60.0 + *s;
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Entries are matched by a part of their type name. With repeated entries, the first complete
// mastering display and the first content light are kept, while the last Dolby Vision record and
// the last readable rotation win.
void read_hdr_side_data(const json& list, MediaStream& stream) {
  if (!list.is_array()) return;
  for (const json& entry : list) {
    const std::string type = text_of(entry, "side_data_type").value_or("");
    if (type.find("Mastering display") != std::string::npos) {
      if (stream.mastering_display) continue;
      const auto r = read_chromaticity(entry, "red");
      const auto g = read_chromaticity(entry, "green");
      const auto b = read_chromaticity(entry, "blue");
      const auto w = read_chromaticity(entry, "white_point");
      const auto max_l = ratio_of(entry, "max_luminance");
      const auto min_l = ratio_of(entry, "min_luminance");
      // All eight coordinates and both luminances are required. An incomplete entry leaves the
      // field empty, so a later complete one can still fill it.
      if (r && g && b && w && max_l && min_l)
        stream.mastering_display = MasteringDisplay{*r, *g, *b, *w, *max_l, *min_l};
    } else if (type.find("Content light") != std::string::npos) {
      const auto max_content = uint32_of(entry, "max_content");
      if (max_content && !stream.content_light)
        stream.content_light = ContentLight{*max_content, uint32_of(entry, "max_average").value_or(0)};
    } else if (type.find("DOVI") != std::string::npos) {
      // Missing numbers become 0, yet the record is still set, and its mere presence makes
      // is_hdr_video true.
      stream.dolby_vision = DolbyVisionConfig{uint32_of(entry, "dv_profile").value_or(0),
                                              uint32_of(entry, "dv_level").value_or(0),
                                              uint32_of(entry, "dv_bl_signal_compatibility_id").value_or(0)};
    } else if (type.find("Display Matrix") != std::string::npos) {
      const auto rot = float_of(entry, "rotation");
      // The bound keeps the rounded value within long long, since llround has no defined result
      // beyond it.
      if (!rot || std::abs(*rot) > 1e9) continue;
      // The remainder takes the sign of the dividend in C++, hence the correction below: -90 stays
      // -90 and becomes 270, while 450 becomes 90.
      long long deg = std::llround(*rot) % 360;
      if (deg < 0) deg += 360;
      stream.rotation = static_cast<std::uint32_t>(deg);
    }
  }
}

bool is_hdr_video(const MediaStream& s) {
  return s.dolby_vision.has_value() || s.color_transfer == "smpte2084" ||
         s.color_transfer == "arib-std-b67";
}

// Expects a fresh probe: audio and subtitle streams are appended, and a video or cover already
// present is not replaced.
void read_media_streams(const json& report, MediaProbe& p) {
  if (const json* format = json_member(report, "format"); format && format->is_object()) {
    p.format_name = raw_text(*format, "format_name");
    // A missing, zero or negative duration leaves the field untouched, so a fresh probe keeps 0,
    // its mark for unknown.
    if (const auto d = float_of(*format, "duration"); d && *d > 0) p.duration = *d;
    p.size = uint_of(*format, "size");
    p.bit_rate = uint_of(*format, "bit_rate");
    if (const json* tags = json_member(*format, "tags")) p.creation_time = text_of(*tags, "creation_time");
  }
  const json* streams = json_member(report, "streams");
  if (!streams || !streams->is_array()) return;
  // Counts every array entry, including those the loop skips and extra video streams it does not
  // keep.
  p.stream_count = streams->size();
  for (const json& s : *streams) {
    if (!s.is_object()) continue;
    const json* type = json_member(s, "codec_type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    const std::uint64_t index = count_of(s, "index").value_or(0);
    std::string codec = raw_text(s, "codec_name");
    // Cover art is also reported with codec_type "video". Without this flag, a song's cover could
    // be taken as its primary video stream.
    const bool picture = disposition_flag(s, "attached_pic");
    if (t == "subtitle") {
      p.subtitles.push_back(SubtitleStream{std::move(codec), index});
    } else if (t == "video" && !picture) {
      // The first video stream that is not a picture becomes the primary one; later ones are
      // ignored.
      if (!p.video) p.video = read_video(s, index, std::move(codec));
    } else if (t == "video") {
      if (!p.cover) p.cover = CoverArt{std::move(codec), index};
    } else if (t == "audio") {
      p.audio.push_back(read_audio(s, index, std::move(codec)));
    }
  }
}

}  // namespace qm
