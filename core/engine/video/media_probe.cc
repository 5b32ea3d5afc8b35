/*
 * Turns ffprobe's JSON into a MediaProbe and fills the gaps the first report leaves. The stream
 * report is parsed first, and its result decides whether a packet count and a first-frame run
 * follow, so ordinary files cost one run. A separate cursor walks packet listings for timestamps.
 */
#include "engine/video/media_probe.h"

#include <cmath>

#include "base/trim.h"

namespace qm::media {

using nlohmann::json;

// The stream's own duration wins when present, even at 0; the container's is consulted only when
// the stream gives none.
bool needs_packet_count(const MediaProbe& p) {
  return p.video && p.video->duration.value_or(p.duration) == 0;
}

void apply_packet_count(MediaProbe& p, const json& answer) {
  if (!p.video) return;
  const json* streams = json_member(answer, "streams");
  if (!streams || !streams->is_array() || streams->empty()) return;
  const json* count = json_member((*streams)[0], "nb_read_packets");
  const auto packets = count ? qm::json_int_field(*count) : std::nullopt;
  if (!packets || *packets == 0) return;
  // The average rate is preferred, then r_frame_rate, then 30; a zero or non-finite rate also
  // becomes 30, which keeps the division sound. 250 packets at 25 fps give 10 s.
  double rate = p.video->avg_frame_rate ? *p.video->avg_frame_rate
                                        : p.video->r_frame_rate.value_or(30.0);
  if (!(std::isfinite(rate) && rate > 0)) rate = 30.0;
  const double d = static_cast<double>(*packets) / rate;
  p.video->duration = d;
  p.duration = d;
}

bool needs_first_frame(const MediaProbe& p) {
  return p.video && p.video->color_transfer == "smpte2084" &&
         (!p.video->mastering_display || !p.video->content_light);
}

Expected<MediaProbe> probe_media(const ToolContext& tools, std::string_view path,
                                 const CancelToken& cancel) {
  QM_ASSIGN_OR_RETURN(json report,
                      run_stream_report(tools, path, cancel));
  MediaProbe p = media_probe_from_json(report);
  if (needs_packet_count(p)) {
    QM_ASSIGN_OR_RETURN(json answer,
                        run_ffprobe_json(tools, path,
                                         {"-select_streams", std::to_string(p.video->index),
                                          "-count_packets", "-show_entries",
                                          "stream=nb_read_packets"},
                                         cancel));
    apply_packet_count(p, answer);
  }
  if (needs_first_frame(p)) {
    // The interval "%+#1" stops ffprobe after one packet, so a long file is not decoded just for
    // its first frame's side data.
    auto frames = run_ffprobe_json(tools, path,
                                   {"-show_frames", "-read_intervals", "%+#1", "-select_streams",
                                    std::to_string(p.video->index)},
                                   cancel);
    // On failure the probe is returned with the HDR fields as the stream report left them.
    if (frames.ok()) {
      const json* list = json_member(*frames, "frames");
      if (list && list->is_array() && !list->empty()) {
        if (const json* side = json_member((*list)[0], "side_data_list"))
          read_hdr_side_data(*side, *p.video);
      }
    }
  }
  return p;
}

std::optional<PacketTime> next_packet_time(PacketCursor& c) {
  if (!c.packets || !c.packets->is_array()) return std::nullopt;
  auto parse = [](const json& e, std::string_view key) -> std::optional<double> {
    const json* v = json_member(e, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty() || s != trim(s)) return std::nullopt;  // untrimmed text only
    return qm::json_float_field(*v);
  };
  // The cursor moves before the entry is examined, so a skipped entry is not seen again and
  // repeated calls reach the end. A missing "duration_time" does not reject an entry, while a
  // missing "pts_time" does.
  while (c.next < c.packets->size()) {
    const json& e = (*c.packets)[c.next++];
    if (!e.is_object()) continue;
    if (const auto pts = parse(e, "pts_time")) return PacketTime{*pts, parse(e, "duration_time")};
  }
  return std::nullopt;
}

}  // namespace qm::media
