// quillmark-media-probe -protocol_whitelist LIST -format_whitelist LIST -max_pixels N
//
// Probes media files one after another for the item probe, so that the libraries are loaded
// once rather than once a file. Reads one request a line on standard input, a JSON string (the
// file's path), and answers each with one line on standard output: {"report": R}, where R has
// the shape and values of ffprobe's "-show_format -show_streams" JSON report made with the same
// input options and "-max_pixels N" (a video stream left at width or height 0 takes its sizes
// from a second opening that reads no frames, as a "-nofind_stream_info" run states them), or
// {"error": "text"} where ffprobe would have failed. For a video, R also holds "packets": those
// of ffprobe's span run that bound the packets' span (see span_packets), none where that run
// fails. Logs nothing; ends at the end of its input.
// The demuxers and decoders run here, apart from the application, which kills and restarts this
// program when a file takes too long or brings it down.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Options {
  std::string protocols;
  std::string formats;
  std::string max_pixels;
};

std::string error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::string rational_text(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

// Seconds as ffprobe writes them ("%f"), none for a missing timestamp.
void put_time(json& out, const char* key, std::int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ts) * av_q2d(tb));
  out[key] = buf;
}

json tags_of(const AVDictionary* dict) {
  json tags = json::object();
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) tags[e->key] = e->value;
  return tags;
}

json side_data_of(const AVPacketSideData& sd) {
  json entry = json::object();
  if (const char* name = av_packet_side_data_name(sd.type)) entry["side_data_type"] = name;
  if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && sd.size >= 9 * 4) {
    entry["rotation"] =
        static_cast<std::int64_t>(av_display_rotation_get(reinterpret_cast<const int32_t*>(sd.data)));
  } else if (sd.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA &&
             sd.size >= static_cast<int>(sizeof(AVMasteringDisplayMetadata))) {
    const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd.data);
    if (m->has_primaries) {
      entry["red_x"] = rational_text(m->display_primaries[0][0]);
      entry["red_y"] = rational_text(m->display_primaries[0][1]);
      entry["green_x"] = rational_text(m->display_primaries[1][0]);
      entry["green_y"] = rational_text(m->display_primaries[1][1]);
      entry["blue_x"] = rational_text(m->display_primaries[2][0]);
      entry["blue_y"] = rational_text(m->display_primaries[2][1]);
      entry["white_point_x"] = rational_text(m->white_point[0]);
      entry["white_point_y"] = rational_text(m->white_point[1]);
    }
    if (m->has_luminance) {
      entry["min_luminance"] = rational_text(m->min_luminance);
      entry["max_luminance"] = rational_text(m->max_luminance);
    }
  } else if (sd.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL &&
             sd.size >= static_cast<int>(sizeof(AVContentLightMetadata))) {
    const auto* c = reinterpret_cast<const AVContentLightMetadata*>(sd.data);
    entry["max_content"] = c->MaxCLL;
    entry["max_average"] = c->MaxFALL;
  } else if (sd.type == AV_PKT_DATA_DOVI_CONF &&
             sd.size >= static_cast<int>(sizeof(AVDOVIDecoderConfigurationRecord))) {
    const auto* d = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(sd.data);
    entry["dv_version_major"] = d->dv_version_major;
    entry["dv_version_minor"] = d->dv_version_minor;
    entry["dv_profile"] = d->dv_profile;
    entry["dv_level"] = d->dv_level;
    entry["rpu_present_flag"] = d->rpu_present_flag;
    entry["el_present_flag"] = d->el_present_flag;
    entry["bl_present_flag"] = d->bl_present_flag;
    entry["dv_bl_signal_compatibility_id"] = d->dv_bl_signal_compatibility_id;
  }
  return entry;
}

void put_name(json& out, const char* key, const char* name) {
  if (name) out[key] = name;
}

json stream_of(const AVFormatContext* fmt, unsigned i, const AVCodecContext* dec) {
  const AVStream* st = fmt->streams[i];
  const AVCodecParameters* par = st->codecpar;
  json s = json::object();
  s["index"] = st->index;
  if (const AVCodecDescriptor* cd = avcodec_descriptor_get(par->codec_id)) {
    s["codec_name"] = cd->name;
    if (cd->long_name) s["codec_long_name"] = cd->long_name;
  }
  if (const char* profile = avcodec_profile_name(par->codec_id, par->profile))
    s["profile"] = profile;
  else if (par->profile != FF_PROFILE_UNKNOWN)
    s["profile"] = std::to_string(par->profile);
  put_name(s, "codec_type", av_get_media_type_string(par->codec_type));
  char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
  s["codec_tag_string"] = av_fourcc_make_string(tag, par->codec_tag);
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    s["width"] = par->width;
    s["height"] = par->height;
    if (dec) {
      s["coded_width"] = dec->coded_width;
      s["coded_height"] = dec->coded_height;
    }
    put_name(s, "pix_fmt", av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
    s["level"] = par->level;
    if (par->color_range != AVCOL_RANGE_UNSPECIFIED)
      put_name(s, "color_range", av_color_range_name(par->color_range));
    if (par->color_space != AVCOL_SPC_UNSPECIFIED)
      put_name(s, "color_space", av_color_space_name(par->color_space));
    if (par->color_trc != AVCOL_TRC_UNSPECIFIED)
      put_name(s, "color_transfer", av_color_transfer_name(par->color_trc));
    if (par->color_primaries != AVCOL_PRI_UNSPECIFIED)
      put_name(s, "color_primaries", av_color_primaries_name(par->color_primaries));
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    put_name(s, "sample_fmt", av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
    s["sample_rate"] = std::to_string(par->sample_rate);
    s["channels"] = par->ch_layout.nb_channels;
    if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      char layout[128] = {};
      if (av_channel_layout_describe(&par->ch_layout, layout, sizeof layout) >= 0)
        s["channel_layout"] = layout;
    }
    s["bits_per_sample"] = av_get_bits_per_sample(par->codec_id);
  }
  s["r_frame_rate"] = rational_text(st->r_frame_rate);
  s["avg_frame_rate"] = rational_text(st->avg_frame_rate);
  s["time_base"] = rational_text(st->time_base);
  put_time(s, "start_time", st->start_time, st->time_base);
  put_time(s, "duration", st->duration, st->time_base);
  if (par->bit_rate > 0) s["bit_rate"] = std::to_string(par->bit_rate);
  if (dec && dec->bits_per_raw_sample > 0)
    s["bits_per_raw_sample"] = std::to_string(dec->bits_per_raw_sample);
  if (st->nb_frames) s["nb_frames"] = std::to_string(st->nb_frames);
  json disposition = json::object();
  disposition["default"] = (st->disposition & AV_DISPOSITION_DEFAULT) ? 1 : 0;
  disposition["attached_pic"] = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0;
  s["disposition"] = std::move(disposition);
  if (st->metadata) s["tags"] = tags_of(st->metadata);
  if (st->nb_side_data > 0) {
    json list = json::array();
    for (int k = 0; k < st->nb_side_data; ++k) list.push_back(side_data_of(st->side_data[k]));
    s["side_data_list"] = std::move(list);
  }
  return s;
}

// One opening of the file with ffprobe's steps: the input options and "scan_all_pmts", the
// stream information (unless `find_info` is off) with the decoders capped at `max_pixels`, then
// a decoder opened for every stream that has one. Fails where ffprobe exits with an error.
class Opened {
 public:
  ~Opened() {
    for (AVCodecContext*& c : decoders_) avcodec_free_context(&c);
    avformat_close_input(&fmt_);
  }

  // Empty on success, else the error text.
  std::string open(const std::string& path, const Options& o, bool find_info) {
    AVDictionary* format_opts = nullptr;
    av_dict_set(&format_opts, "protocol_whitelist", o.protocols.c_str(), 0);
    av_dict_set(&format_opts, "format_whitelist", o.formats.c_str(), 0);
    av_dict_set(&format_opts, "scan_all_pmts", "1", 0);
    int err = avformat_open_input(&fmt_, path.c_str(), nullptr, &format_opts);
    av_dict_free(&format_opts);
    if (err < 0) return path + ": " + error_text(err);
    const std::string cap = find_info ? o.max_pixels : std::string();
    if (find_info) {
      const unsigned n = fmt_->nb_streams;
      std::vector<AVDictionary*> opts(n, nullptr);
      for (unsigned i = 0; i < n; ++i)
        if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !cap.empty())
          av_dict_set(&opts[i], "max_pixels", cap.c_str(), 0);
      err = avformat_find_stream_info(fmt_, n ? opts.data() : nullptr);
      for (AVDictionary*& d : opts) av_dict_free(&d);
      if (err < 0) return path + ": " + error_text(err);
    }
    decoders_.assign(fmt_->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      AVStream* st = fmt_->streams[i];
      const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
      if (!codec) continue;
      AVCodecContext* ctx = avcodec_alloc_context3(codec);
      if (!ctx) return "out of memory";
      decoders_[i] = ctx;
      if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) return "out of memory";
      ctx->pkt_timebase = st->time_base;
      AVDictionary* dec_opts = nullptr;
      if (codec->type == AVMEDIA_TYPE_VIDEO && !cap.empty())
        av_dict_set(&dec_opts, "max_pixels", cap.c_str(), 0);
      err = avcodec_open2(ctx, codec, &dec_opts);
      av_dict_free(&dec_opts);
      if (err < 0) return "Could not open codec for input stream " + std::to_string(i);
    }
    return {};
  }

  // The packets a span run of ffprobe lists ("-show_entries packet=stream_index,pts_time,
  // duration_time -read_intervals %+#1,999999999": the first packet, then from a seek past any
  // end to the end of the file), cut to those that bound the span: the one of the earliest time
  // and each stream's of the latest end. Null where ffprobe fails (a format that cannot seek).
  json span_packets() {
    struct Listed {
      double pts, end;
      json entry;
    };
    std::vector<Listed> earliest, latest(fmt_->nb_streams);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return nullptr;
    auto take = [&](const AVPacket& p) {
      if (p.stream_index < 0 || static_cast<unsigned>(p.stream_index) >= fmt_->nb_streams) return;
      const AVRational tb = fmt_->streams[p.stream_index]->time_base;
      json entry = json::object();
      entry["stream_index"] = p.stream_index;
      put_time(entry, "pts_time", p.pts, tb);
      put_time(entry, "duration_time", p.duration, tb);
      if (!entry.contains("pts_time")) return;
      // The times as the listing's text reads back.
      const double pts = std::strtod(entry["pts_time"].get<std::string>().c_str(), nullptr);
      const double dur = entry.contains("duration_time")
                             ? std::strtod(entry["duration_time"].get<std::string>().c_str(), nullptr)
                             : 0.0;
      const double end = pts + std::max(dur, 0.0);
      if (earliest.empty() || pts < earliest[0].pts) earliest.assign(1, {pts, end, entry});
      Listed& l = latest[static_cast<unsigned>(p.stream_index)];
      if (l.entry.is_null() || end > l.end) l = {pts, end, std::move(entry)};
    };
    bool ok = true;
    if (av_read_frame(fmt_, pkt) >= 0) {
      take(*pkt);
      av_packet_unref(pkt);
    }
    if (avformat_seek_file(fmt_, -1, -INT64_MAX, std::int64_t{999999999} * AV_TIME_BASE,
                           INT64_MAX, 0) < 0) {
      ok = false;
    } else {
      while (av_read_frame(fmt_, pkt) >= 0) {
        take(*pkt);
        av_packet_unref(pkt);
      }
    }
    av_packet_free(&pkt);
    if (!ok) return nullptr;
    json list = json::array();
    for (const Listed& l : earliest) list.push_back(l.entry);
    for (const Listed& l : latest)
      if (!l.entry.is_null()) list.push_back(l.entry);
    return list;
  }

  json report() const {
    json streams = json::array();
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) streams.push_back(stream_of(fmt_, i, decoders_[i]));
    json format = json::object();
    format["filename"] = fmt_->url ? fmt_->url : "";
    format["nb_streams"] = fmt_->nb_streams;
    format["nb_programs"] = fmt_->nb_programs;
    put_name(format, "format_name", fmt_->iformat->name);
    put_time(format, "start_time", fmt_->start_time, AV_TIME_BASE_Q);
    put_time(format, "duration", fmt_->duration, AV_TIME_BASE_Q);
    if (fmt_->pb) {
      const std::int64_t size = avio_size(fmt_->pb);
      if (size >= 0) format["size"] = std::to_string(size);
    }
    if (fmt_->bit_rate > 0) format["bit_rate"] = std::to_string(fmt_->bit_rate);
    format["probe_score"] = fmt_->probe_score;
    if (fmt_->metadata) format["tags"] = tags_of(fmt_->metadata);
    json r = json::object();
    r["streams"] = std::move(streams);
    r["format"] = std::move(format);
    return r;
  }

 private:
  AVFormatContext* fmt_ = nullptr;
  std::vector<AVCodecContext*> decoders_;
};

bool unsized_video(const json& s) {
  return s.value("codec_type", "") == "video" &&
         (s.value("width", 0) == 0 || s.value("height", 0) == 0);
}

json probe(const std::string& path, const Options& o) {
  json report;
  {
    Opened first;
    if (std::string err = first.open(path, o, true); !err.empty()) return json{{"error", err}};
    report = first.report();
    bool video = false;
    for (const json& s : report["streams"])
      video = video || (s.value("codec_type", "") == "video" &&
                        s.value("disposition", json::object()).value("attached_pic", 0) == 0);
    // Only a video's durations are settled by the packets.
    json packets = video ? first.span_packets() : json();
    if (!packets.is_null()) report["packets"] = std::move(packets);
  }
  json& streams = report["streams"];
  bool unsized = false;
  for (const json& s : streams) unsized = unsized || unsized_video(s);
  if (!unsized) return json{{"report", std::move(report)}};
  // The coded sizes as the container states them, without reading frames.
  Opened plain;
  if (std::string err = plain.open(path, o, false); !err.empty()) return json{{"error", err}};
  const json stated = plain.report()["streams"];
  for (json& s : streams) {
    if (!unsized_video(s)) continue;
    for (const json& t : stated) {
      if (t.value("index", -1) != s.value("index", -2)) continue;
      for (const char* key : {"width", "height", "coded_width", "coded_height"})
        if (t.contains(key)) s[key] = t[key];
    }
  }
  return json{{"report", std::move(report)}};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-protocol_whitelist") o.protocols = argv[i + 1];
    else if (flag == "-format_whitelist") o.formats = argv[i + 1];
    else if (flag == "-max_pixels") o.max_pixels = argv[i + 1];
  }
  if (o.protocols.empty() || o.formats.empty()) {
    std::fputs("usage: quillmark-media-probe -protocol_whitelist LIST -format_whitelist LIST "
               "[-max_pixels N]\n", stderr);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      const json request = json::parse(line);
      answer = request.is_string() ? probe(request.get<std::string>(), o)
                                   : json{{"error", "a request is a path as a JSON string"}};
    } catch (const json::exception& e) {
      answer = json{{"error", std::string("bad request: ") + e.what()}};
    }
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
