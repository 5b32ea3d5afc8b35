/*
 * Turns a time in a video into one still picture by building an ffmpeg command line, running it
 * and reading its output file back. A request is checked for size, its time is clamped and the
 * cache is asked before it registers a cancel token. It then settles whether tone mapping applies,
 * runs the tool, releases the token and removes the file. PictureState carries what requests
 * share: the frame cache, the tokens, the sequence counter, the HDR facts and the remembered
 * filter check.
 */
#include "preview/video_frame.h"

#include <algorithm>
#include <cstdio>

#include "base/unique_suffix.h"
#include "fs/guarded_calls.h"
#include "preview/file_key.h"
#include "probe/media_probe.h"
#include "tools/engine_version.h"
#include "tools/run_tool.h"
#include "tools/media_input.h"

namespace qm {

namespace {

// The tonemap filter works on linear-light float RGB, so the steps before it convert to that; the
// last zscale returns to limited-range BT.709 before the 8-bit format.
constexpr std::string_view kTonemapChain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
// Widens by the sample aspect ratio and rounds down to an even width: 1440 at 4:3 becomes 1920.
// The trailing comma joins it to the next filter.
constexpr std::string_view kSquarePixels = "scale=w='trunc(iw*sar/2)*2':h=ih,setsar=1,";

// Caps the longer side without enlarging; -2 lets ffmpeg derive the other side, kept even. With
// 3840, 7680x4320 becomes 3840x2160. The quotes keep the commas inside the expressions from ending
// the filter.
std::string size_cap(std::uint32_t side) {
  const std::string n = std::to_string(side);
  return "scale=w='if(gte(iw,ih),min(" + n + ",iw),-2)':h='if(gte(iw,ih),-2,min(" + n + ",ih))'";
}

}  // namespace

std::uint64_t clamp_frame_time(std::uint64_t t, const MediaInfo& info) {
  if (!info.duration_ms || *info.duration_ms == 0) return t;
  std::uint64_t frame = kDefaultFrameMs;
  if (info.fps && *info.fps > 0) {
    const double ms = 1000.0 / *info.fps;
    // Rounds up by hand: 30 fps gives 33.33 ms, so a frame counts as 34 ms and a 10000 ms video is
    // clamped to 9966.
    const double up = static_cast<double>(static_cast<std::uint64_t>(ms));
    frame = static_cast<std::uint64_t>(ms > up ? up + 1 : up);
  }
  const std::uint64_t limit = *info.duration_ms > frame ? *info.duration_ms - frame : 0;
  return std::min(t, limit);
}

std::string frame_seek_text(std::uint64_t t_ms) {
  char ms[8];
  // Padding matters: 61005 ms must read "61.005", since "61.5" would be half a second in.
  std::snprintf(ms, sizeof ms, "%03u", static_cast<unsigned>(t_ms % 1000));
  return std::to_string(t_ms / 1000) + "." + ms;
}

std::vector<std::string> grab_video_frame(const std::string& input, const std::string& output,
                                          std::uint64_t t_ms, bool tonemap, bool png,
                                          std::uint32_t max_side) {
  std::string graph;
  if (tonemap) {
    graph += kTonemapChain;
    graph += ",";
  }
  // Squaring the pixels comes before the cap, so max_side limits the width as displayed, not as
  // stored.
  graph += kSquarePixels;
  graph += size_cap(max_side);
  // -ss stands before the input, so ffmpeg seeks in the file instead of decoding and dropping all
  // that precedes t_ms.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-loglevel", "error",
                                   "-ss", frame_seek_text(t_ms)};
  push_media_input(args, input);
  args.insert(args.end(),
              {"-map", "0:v:0", "-frames:v", "1", "-an", "-sn", "-dn", "-vf", graph});
  if (png) {
    args.insert(args.end(), {"-c:v", "png", "-pix_fmt", "rgb24"});
  } else {
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj444p"});
  }
  args.insert(args.end(), {"-f", "image2", output});
  return args;
}

bool tonemap_filters_available(PictureState& pictures, const ToolContext& tools,
                               const CancelToken& cancel) {
  // Held while ffmpeg is asked, so concurrent callers wait for one answer instead of each starting
  // a run.
  std::lock_guard lock(pictures.tonemap_mu);
  if (pictures.tonemap_available) return *pictures.tonemap_available;
  auto info = engine_version(tools, "ffmpeg", cancel);
  if (!info.ok()) {
    // A cancelled check says nothing about ffmpeg, so it is not remembered; another failure is
    // stored as false.
    if (info.error().kind == EngineRunError::Kind::cancelled) return false;
    pictures.tonemap_available = false;
    return false;
  }
  const auto& f = info->filters;
  pictures.tonemap_available = std::find(f.begin(), f.end(), "zscale") != f.end() &&
                               std::find(f.begin(), f.end(), "tonemap") != f.end();
  return *pictures.tonemap_available;
}

bool is_hdr_video(const std::optional<HdrKind>& hdr) {
  return hdr && (*hdr == HdrKind::hlg || *hdr == HdrKind::pq || *hdr == HdrKind::dolbyVision);
}

PictureOutcome extract_video_frame(PictureState& pictures, const ToolContext& tools,
                                   const FrameSource& source, std::uint64_t t_ms) {
  const AllowedRoots& roots = *tools.roots;
  MediaStream frame;  // a frame over the picture cap is never decoded
  frame.width = source.info.width.value_or(0);
  frame.height = source.info.height.value_or(0);
  if (auto fits = check_media_frame_size(frame, ""); !fits.ok()) return std::move(fits).error();
  // Clamping before the key is built lets requests past the end share one cache entry.
  const std::uint64_t t = clamp_frame_time(t_ms, source.info);
  const std::string fkey = file_key(source.path, source.meta);
  std::string frame_key = fkey;
  frame_key += '\0';
  frame_key += std::to_string(t);
  if (auto hit = lru_get(pictures.frame_cache, frame_key)) return std::optional<Picture>(*hit);

  // Become the current request for this item and side; an older one is cancelled.
  const std::string request_key = source.item_id + "/" + source.side;
  // The sequence identifies this request when its token is released and also goes into the output
  // file's name.
  const std::uint64_t sequence = pictures.frame_sequence.fetch_add(1);
  SharedCancelToken flag = make_cancel_token();
  (void)pictures.frame_tokens.insert(request_key, sequence, flag);

  bool hdr = false;
  // The recorded HDR kind answers for the original only; the output side is probed once and
  // remembered under its file key.
  if (source.side == "original") {
    hdr = is_hdr_video(source.info.hdr);
  } else if (auto known = pictures.hdr_facts.get(fkey)) {
    hdr = *known;
  } else {
    auto probed = probe_media_item(tools, source.path.native(), *flag);
    hdr = probed.ok() && is_hdr_video(probed->info.hdr);
    if (!flag->is_cancelled()) pictures.hdr_facts.put(fkey, hdr);  // a cut probe learnt nothing
  }

  if (Status made = guarded_create_dir_all(roots, pictures.frames_folder.native()); !made.ok()) {
    pictures.frame_tokens.release(request_key, sequence);
    return std::move(made).error();
  }
  // A missing width or height counts as 1920 or 1080; 1920x1080 is 2,073,600 pixels, just within
  // the PNG limit.
  const std::uint64_t pixels = std::uint64_t{source.info.width.value_or(1920)} *
                               source.info.height.value_or(1080);
  const bool png = pixels <= kFramePngPixels;
  const std::filesystem::path out = pictures.frames_folder /
      ("f" + std::to_string(sequence) + "x" + unique_suffix() + (png ? ".png" : ".jpg"));
  const bool tonemap = hdr && tonemap_filters_available(pictures, tools, *flag);

  auto ran = run_tool(tools, "ffmpeg",
                      grab_video_frame(source.path.native(), out.native(), t, tonemap, png),
                      {source.path.native(), out.native()}, *flag, {});
  // Released whether or not the run succeeded; the local flag keeps the token alive for the checks
  // below.
  pictures.frame_tokens.release(request_key, sequence);

  std::shared_ptr<const std::string> bytes;
  // A cancelled run may leave a partial picture, so its file is not read. An unreadable or empty
  // file leaves bytes null.
  if (ran.ok() && !flag->is_cancelled()) {
    if (auto read = read_allowed(roots, out.native()); read.ok() && !read->empty())
      bytes = std::make_shared<const std::string>(std::move(*read));
  }
  // Cleanup comes before the returns for cancellation and failure, so those paths also remove what
  // ffmpeg wrote.
  if (auto exists = guarded_lstat(roots, out.native()); exists.ok() && *exists)
    (void)guarded_remove_file(roots, out.native());

  // Tested before the run's own error, so a run ended by a newer request is reported as cancelled
  // and not as a tool failure.
  if (flag->is_cancelled())
    return core_error(ErrorCode::cancelled, "a newer request replaced this one");
  if (!ran.ok()) return std::move(ran).error();
  Picture picture{std::move(bytes), png ? "image/png" : "image/jpeg"};
  lru_put(pictures.frame_cache, frame_key, picture, kFrameCacheBudget);
  return std::optional<Picture>(std::move(picture));
}

}  // namespace qm
