// ffprobe's packet listing of one video stream ("-show_entries
// packet=pts_time,size,flags:format=start_time -of csv"), read line by line.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::media {

struct PacketListing {
  std::vector<double> keyframes;                          // seconds
  std::vector<std::pair<double, std::uint64_t>> packets;  // seconds, bytes
  double origin = 0;  // the file's start time

  // Times from the file's start, as "-ss" counts them; once, after the last line.
  void from_start();
};

// Takes "packet,{pts_time},{size},{flags}" and "format,{start_time}"; any other line, or one
// whose numbers do not read as finite, is skipped.
void read_packet_line(PacketListing& listing, std::string_view line);

}  // namespace qm::media
