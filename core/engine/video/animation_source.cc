/*
 * Turns an animated image's packet timings into an ffmpeg filter chain and runs one encode with
 * it. The encode step first lists the packets with ffprobe, then builds the filter text from them,
 * and after a successful run judges from the same list whether the frame times are uneven. The
 * list must therefore be complete before the filter is built, because both its length and its last
 * entry shape the text. A failed listing or encode ends the work before a cadence is returned.
 */
#include "engine/video/animation_source.h"

#include <algorithm>
#include <cmath>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/vmaf_search.h"
#include "tools/media_input.h"

namespace qm::media {

std::string animation_filter_text(const std::vector<PacketTiming>& packets,
                                  const MediaStream& s, std::optional<std::uint32_t> max_edge) {
  // The rate serves only to size one frame in the hold below. The stream's real rate wins, then a
  // finite positive average, then 30, and the floor of 0.1 keeps 1 / rr at 10 s or less.
  double r = 30;
  if (s.r_frame_rate) r = *s.r_frame_rate;
  else if (s.avg_frame_rate && std::isfinite(*s.avg_frame_rate) && *s.avg_frame_rate > 0)
    r = *s.avg_frame_rate;
  const double rr = std::max(r, 0.1);
  std::vector<std::string> filters;
  // A last frame that lasts over one and a half frames needs a second copy near its end, or its
  // hold would be lost. At 10 fps with the last packet at 2.0 s lasting 1.0 s, the copy goes to
  // 2.0 + 1.0 - 0.1 = 2.9 s. N counts from zero, so N equal to the packet count is the copy. The
  // quotes keep the commas of the expression from splitting the filter chain.
  if (!packets.empty() && packets.back().duration > 1.5 / rr) {
    const double t = round_to(packets.back().pts + packets.back().duration - 1.0 / rr, 3);
    filters.push_back("tpad=stop=1:stop_mode=clone,setpts='if(eq(N," +
                      std::to_string(packets.size()) + ")," + quality_text(t) + "/TB,PTS)'");
  }
  // One branch becomes an opaque white picture of the same size and the frame is laid over it, so
  // transparent pixels come out white.
  filters.push_back(
      "split[fg][x];[x]lutrgb=r=255:g=255:b=255:a=255,format=rgb24[bg];[bg][fg]overlay=format=rgb");
  const std::uint32_t larger = std::max(s.width, s.height);
  // Sizes are only ever reduced. With a cap of 500, 1000x333 gives a factor of 0.5 and 500x167,
  // and the minimum of 1 keeps a very thin side from rounding to zero.
  if (max_edge && *max_edge < larger) {
    const double factor = static_cast<double>(*max_edge) / larger;
    const auto [dw, dh] = displayed_size(s);
    const auto side = [factor](std::uint32_t v) {
      return std::max<long long>(std::llround(factor * v), 1);
    };
    const long long w = side(dw), h = side(dh);
    if (w != dw || h != dh)
      filters.push_back("scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=lanczos");
  }
  // Padding must follow the scaling, which can leave odd sides: 500x167 becomes 500x168, with the
  // white row at the bottom.
  filters.push_back("pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0:color=white");
  filters.push_back("scale=out_color_matrix=bt709:out_range=tv,format=yuv444p");
  // This only labels the frames; the scale step before it did the conversion the labels describe.
  filters.push_back("setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv");
  std::string out;
  for (const std::string& f : filters) {
    if (!out.empty()) out += ',';
    out += f;
  }
  return out;
}

bool irregular_cadence(const std::vector<PacketTiming>& packets) {
  if (packets.empty()) return false;
  std::vector<double> pts;
  for (const PacketTiming& p : packets) pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  std::vector<double> intervals;
  for (std::size_t i = 1; i < pts.size(); ++i) intervals.push_back(pts[i] - pts[i - 1]);
  // The last frame has no successor, so its length comes from its own duration, and an absent one
  // (0) is left out. Times 0, 0.1 and 0.2 with a last duration of 0.5 give 0.1, 0.1 and 0.5, which
  // is irregular.
  if (packets.back().duration > 0) intervals.push_back(packets.back().duration);
  if (intervals.size() < 2) return false;
  const auto [lo, hi] = std::minmax_element(intervals.begin(), intervals.end());
  return *hi - *lo > 0.001;
}

StopOr<bool> build_animation_filter(const ToolContext& tools, const CancelToken& cancel,
                                    const std::filesystem::path& input, const MediaStream& stream,
                                    std::optional<std::uint32_t> max_edge,
                                    const std::filesystem::path& output, double duration_s,
                                    ProgressSink progress) {
  auto listing = run_ffprobe_json(tools, input.string(),
                                  {"-select_streams", std::to_string(stream.index),
                                   "-show_entries", "packet=pts_time,duration_time"},
                                  cancel);
  if (!listing.ok()) return Stop::fail(std::move(listing).error());
  std::vector<PacketTiming> packets;
  // The cursor points into the listing, which has to outlive the loop.
  PacketCursor cursor{listing->is_object() && listing->contains("packets")
                          ? &(*listing)["packets"]
                          : nullptr};
  while (const auto t = next_packet_time(cursor))
    packets.push_back({t->pts_time, t->duration_time.value_or(0.0)});

  Args a;
  push_common_args(a);
  push_media_input(a, input.string());
  push_flag_value(a, "-map", "0:" + std::to_string(stream.index));
  push_flag_value(a, "-vf", animation_filter_text(packets, stream, max_edge));
  // "-1": the input stream's time base, so every frame keeps its own time.
  extend_strings(a, {"-fps_mode", "passthrough", "-enc_time_base:v", "-1", "-c:v", "ffv1",
                     "-map_metadata", "-1", "-an", "-sn", "-dn", "-f", "matroska"});
  push_arg(a, output.string());
  auto ran = run_ffmpeg(tools, cancel, a, {input.string(), output.string()}, std::move(progress),
                        duration_s);
  if (!ran.ok()) return std::move(ran).error();
  return irregular_cadence(packets);
}

}  // namespace qm::media
