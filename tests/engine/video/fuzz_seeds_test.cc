// Writes the seed corpus of the media engine's fuzz targets (scripts/fuzz.sh) into
// <build>/fuzz-seeds.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

// Nothing is asserted here: the test is a generator that runs with the suite and skips itself when
// it has no build folder to write to.
TEST(MediaFuzzSeeds, Write) {
  const char* build = std::getenv("QM_BUILD_DIR");
  if (!build) GTEST_SKIP() << "QM_BUILD_DIR is not set";
  const std::filesystem::path root = std::filesystem::path(build) / "fuzz-seeds";
  // Each name becomes a folder under the root, and its inputs are the seeds for that target.
  // Readable values sit beside broken or extreme ones: the fraction 1/0, a rotation of 1e300, a
  // packet time of "x", a negative clock time, and 18446744073709551615, the largest unsigned
  // 64-bit number. The media_probe set also mixes whole reports with a bare duration tag.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
      {"media_probe",
       {R"({"format":{"format_name":"matroska,webm","duration":"6.5","bit_rate":"+800",
            "tags":{"creation_time":"2024"}},"streams":[
            {"index":0,"codec_type":"video","codec_name":"hevc","codec_tag_string":"[0][0][0][0]",
             "width":64,"height":48,"avg_frame_rate":"25/1","r_frame_rate":"50/1",
             "color_transfer":"smpte2084","tags":{"DURATION":"00:00:06.000000000","BPS":"9"},
             "side_data_list":[{"side_data_type":"Mastering display metadata","red_x":"1/2",
             "red_y":"1/0","max_luminance":"1000/1"},{"side_data_type":"Content light level",
             "max_content":1},{"side_data_type":"DOVI","dv_profile":5},
             {"side_data_type":"Display Matrix","rotation":-90.5}]},
            {"index":1,"codec_type":"audio","codec_name":"pcm_s24le","bits_per_sample":24,
             "sample_rate":"96000","channels":6,"tags":{"LANGUAGE":"und"},
             "disposition":{"default":1}},
            {"index":2,"codec_type":"video","disposition":{"attached_pic":1}},
            {"index":3,"codec_type":"subtitle","codec_name":"subrip"}],
            "packets":[{"pts_time":"0.5","duration_time":"0.02"},{"pts_time":"x"}],
            "side_data_list":[{"side_data_type":"Display Matrix","rotation":1e300}]})",
        R"({"streams":[{"nb_read_packets":"250"}]})", "0:00:06.508000000",
        R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":64,
            "height":48,"duration":"0.6"}],"format":{"duration":"3600"},"packets":[
            {"stream_index":1,"pts_time":"-0.02","duration_time":"0.02"},
            {"stream_index":0,"pts_time":"5.9","duration_time":"0.1"}]})"}},
      {"packet_listing",
       {"format,0.066\npacket,0.066000,51234,K__\npacket,0.133000,812,__\npacket,N/A,9,K_\n",
        "packet,1e308,18446744073709551615,K\npacket,-0.5,-1,\nformat,nan\npacket,,,\n"}},
      {"ffmpeg_progress",
       {"frame=12\nfps=24.5\nbitrate= 834.5kbits/s\ntotal_size=4096\nout_time_us=N/A\n"
        "out_time=00:00:04.000000\nspeed=1.02x\nprogress=continue\n",
        "out_time_ms=3000000\nout_time=-01:00:00.0\nprogress=end\n"}},
  };
  for (const auto& [name, inputs] : sets) {
    // Folders left by an earlier run are not an error, so the test can be repeated in the same
    // build folder.
    std::filesystem::create_directories(root / name);
    // File names come from the position in the list, so its four media_probe inputs become seed-0
    // to seed-3. An input added in the middle shifts the names of those after it.
    for (std::size_t i = 0; i < inputs.size(); ++i)
      test::write_file(root / name / ("seed-" + std::to_string(i)), inputs[i]);
  }
}

}  // namespace
}  // namespace qm
