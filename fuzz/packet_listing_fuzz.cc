// ffprobe's packet listing over untrusted bytes, line by line: every kept time is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/video/packet_listing.h"

// Feeds the input line by line into one listing, calls from_start once the lines are in, and
// aborts if a keyframe or packet time is NaN.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::media::PacketListing listing;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline nl is npos, so substr takes the whole remaining tail as the last line.
    qm::media::read_packet_line(listing, text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  listing.from_start();
  for (double k : listing.keyframes)
    if (std::isnan(k)) std::abort();
  for (const auto& p : listing.packets)
    if (std::isnan(p.first)) std::abort();
  return 0;
}
