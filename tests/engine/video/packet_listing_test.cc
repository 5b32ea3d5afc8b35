#include "engine/video/packet_listing.h"

#include <gtest/gtest.h>

namespace qm::media {
namespace {

TEST(PacketListing, ReadsPacketsAndKeyframesFromTheFilesStart) {
  PacketListing l;
  for (const char* line :
       {"packet,1.500000,4000,K__", "packet,1.540000,300,__", "packet,N/A,20,K_",
        "packet,1.580000,x,K_", "packet,1.620000", "format,1.5", "stream,0", "packet,inf,1,K"})
    read_packet_line(l, line);
  l.from_start();
  // A size that does not read keeps the keyframe but not the packet; N/A and inf times are
  // skipped whole.
  const std::vector<std::pair<double, std::uint64_t>> packets = {{0.0, 4000}, {0.04, 300}};
  ASSERT_EQ(l.packets.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_NEAR(l.packets[i].first, packets[i].first, 1e-9);
    EXPECT_EQ(l.packets[i].second, packets[i].second);
  }
  ASSERT_EQ(l.keyframes.size(), 2u);
  EXPECT_NEAR(l.keyframes[0], 0.0, 1e-9);
  EXPECT_NEAR(l.keyframes[1], 0.08, 1e-9);
}

}  // namespace
}  // namespace qm::media
