/*
 * Collects packet times, sizes and keyframe times from ffprobe's CSV lines. Times stay absolute
 * while lines arrive; from_start then shifts them by the origin, and a second call would shift
 * them again.
 */
#include "engine/video/packet_listing.h"

#include <charconv>
#include <cmath>

namespace qm::media {

namespace {

// from_chars reads "inf" and "nan" as numbers, hence the finite check.
bool finite_number(std::string_view text, double& v) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && std::isfinite(v);
}

}  // namespace

void PacketListing::from_start() {
  for (double& k : keyframes) k -= origin;
  for (auto& p : packets) p.first -= origin;
}

void read_packet_line(PacketListing& listing, std::string_view line) {
  double t = 0;
  if (line.starts_with("format,")) {
    if (finite_number(line.substr(7), t)) listing.origin = t;
    return;
  }
  if (!line.starts_with("packet,")) return;
  line.remove_prefix(7);
  const auto first = line.find(',');
  if (first == std::string_view::npos) return;
  const auto second = line.find(',', first + 1);
  if (second == std::string_view::npos) return;
  if (!finite_number(line.substr(0, first), t)) return;
  std::uint64_t bytes = 0;
  const std::string_view size = line.substr(first + 1, second - first - 1);
  // An unreadable size loses only the packet entry; the keyframe test below still runs.
  // "packet,1.5,2048,K__" adds (1.5, 2048) and keyframe 1.5.
  if (std::from_chars(size.data(), size.data() + size.size(), bytes).ec == std::errc())
    listing.packets.emplace_back(t, bytes);
  if (line.substr(second + 1).starts_with("K")) listing.keyframes.push_back(t);
}

}  // namespace qm::media
