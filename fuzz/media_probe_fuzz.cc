// The one reading of ffprobe's JSON over untrusted bytes: the stream records and item summary,
// the packet-count answer, HDR side data, packet listings and the packets' span.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/video/media_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  qm::MediaProbe p = qm::media_probe_from_json(j);
  if (p.video) (void)qm::check_media_frame_size(*p.video, "av1", p.video->width % 4096);
  (void)qm::media::needs_packet_count(p);
  (void)qm::media::needs_first_frame(p);
  qm::media::apply_packet_count(p, j);
  qm::settle_durations(p, qm::packet_span(j, p.video ? p.video->index : 0));
  if (j.is_object()) {
    if (const auto it = j.find("packets"); it != j.end()) {
      qm::media::PacketCursor c{&*it};
      while (qm::media::next_packet_time(c)) {
      }
    }
    if (const auto it = j.find("side_data_list"); it != j.end() && p.video)
      qm::read_hdr_side_data(*it, *p.video);
  }
  (void)qm::parse_tag_duration(bytes);
  return 0;
}
