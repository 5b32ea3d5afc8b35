// Fixtures for the probe tests: tool contexts and files made by the real command-line tools.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fs/allowed_roots.h"
#include "support/temp_dir.h"
#include "tools/tool_context.h"

namespace qm::test {

// Tools found on PATH (Debian's ffprobe).
inline ToolContext path_tools(const SharedRoots& roots) {
  EngineLocator loc = engine_locator_new();
  loc.engines_dir.reset();
  return tool_context_new(std::move(loc), roots);
}

// Tools found only in `dir`.
inline ToolContext dir_tools(const SharedRoots& roots, const std::filesystem::path& dir) {
  return tool_context_new(EngineLocator{host_target_triple(), dir, std::nullopt, {}}, roots);
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Runs a shell command; true on exit status 0.
inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Short clips from lavfi sources.
inline bool make_clip(const std::filesystem::path& out, const std::string& kind) {
  const std::string o = "'" + out.string() + "'";
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  if (kind == "video+audio")
    return sh(ff + "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -f lavfi -i "
                   "sine=duration=0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + o);
  if (kind == "portrait") {  // stored landscape, a display matrix turning it a quarter
    // ffmpeg 5 writes the matrix from the "rotate" tag only when it copies the stream.
    const std::string plain = "'" + out.string() + ".plain.mov'";
    return sh(ff + "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -c:v libx264 "
                   "-pix_fmt yuv420p " + plain) &&
           sh(ff + "-i " + plain + " -c copy -metadata:s:v:0 rotate=90 " + o);
  }
  if (kind == "audio")
    return sh(ff + "-f lavfi -i sine=duration=0.4 -c:a aac " + o);
  if (kind == "cover")
    return sh(ff + "-f lavfi -i sine=duration=0.4 -f lavfi -i color=c=red:s=32x32:d=0.04 "
                   "-map 0 -map 1 -c:a aac -c:v mjpeg -frames:v 1 -disposition:v:0 attached_pic " +
              o);
  if (kind == "pq")
    return sh(ff + "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.2 -c:v libx265 "
                   "-x265-params log-level=none -pix_fmt yuv420p10le -color_trc smpte2084 "
                   "-color_primaries bt2020 -colorspace bt2020nc " + o);
  if (kind == "ac3")
    return sh(ff + "-f lavfi -i sine=duration=0.4 -c:a ac3 -f ac3 " + o);
  if (kind == "wav24")
    return sh(ff + "-f lavfi -i sine=duration=0.4 -c:a pcm_s24le " + o);
  if (kind == "flac")
    return sh(ff + "-f lavfi -i sine=duration=0.4:sample_rate=44100 -ac 2 -c:a flac " + o);
  if (kind == "mp3")
    return sh(ff + "-f lavfi -i sine=duration=0.4 -c:a libmp3lame -b:a 96k " + o);
  if (kind == "opus")
    return sh(ff + "-f lavfi -i sine=duration=0.4 -c:a libopus -metadata:s:a:0 language=fra " + o);
  if (kind == "vp9")
    return sh(ff + "-f lavfi -i testsrc=size=64x48:rate=30:duration=0.3 -c:v libvpx-vp9 "
                   "-deadline realtime -pix_fmt yuv420p10le " + o);
  return false;
}

}  // namespace qm::test
