// The media engine's follow-ups to the one ffprobe reading (probe/media_probe.h): the packet
// count of a video stream without a duration, the first frame's HDR side data, packet listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "probe/media_probe.h"
#include "tools/tool_context.h"

namespace qm::media {

// "-show_format -show_streams", then, when due, the packet count of a video stream without a
// duration and the first frame's side data of a PQ stream that lacks mastering display or content
// light. A failure of the packet count run fails the probe; the first-frame run is best effort.
Expected<MediaProbe> probe_media(const ToolContext& tools, std::string_view path,
                                 const CancelToken& cancel);

// True when a video stream of `probe` lacks a duration (own or container's): the packet count run
// is due.
bool needs_packet_count(const MediaProbe& probe);
// Takes the answer of the packet count run: duration = packets ÷ frame rate (30 when unknown),
// set on the video stream and the container.
void apply_packet_count(MediaProbe& probe, const nlohmann::json& answer);
// True when the video stream is PQ and lacks mastering display or content light.
bool needs_first_frame(const MediaProbe& probe);

// A cursor over the entries of a packet listing's "packets" list.
struct PacketCursor {
  const nlohmann::json* packets = nullptr;  // a JSON array, or null for none
  std::size_t next = 0;
};
struct PacketTime {
  double pts_time = 0;
  std::optional<double> duration_time;
};
// The next entry with a readable "pts_time" string; entries without one are passed over.
std::optional<PacketTime> next_packet_time(PacketCursor& cursor);

}  // namespace qm::media
