/*
 * Makes row thumbnails by one of three routes, chosen in make_thumbnail from the item's kind and
 * format. Bitmaps are decoded in this process; video, sound and document files go to an external
 * program that writes a temporary picture into the frames folder. That file is read back, removed
 * and encoded like the others. Failures come out as a picture without bytes, with timed_out set
 * when the program ran out of time.
 */
#include "preview/quicklook_thumbnail.h"

#include <sys/wait.h>

#include <algorithm>

#include "base/unique_suffix.h"
#include "fs/guarded_calls.h"
#include "preview/display_picture.h"
#include "preview/picture_encode.h"
#include "preview/video_frame.h"
#include "tools/run_tool.h"

namespace qm {

namespace {

Picture no_picture() { return Picture{nullptr, "image/png"}; }

// The thumbnailer's subcommand for a format, or none.
std::optional<std::string> thumbnailer_kind(FileFormat f) {
  switch (f) {
    case FileFormat::svg: return "svg";
    case FileFormat::pdf: return "pdf";
    case FileFormat::docx: case FileFormat::pptx: case FileFormat::xlsx: case FileFormat::odt:
    case FileFormat::ods: case FileFormat::odp: case FileFormat::epub: return "package";
    default: return std::nullopt;
  }
}

// The counter and suffix keep thumbnails made at the same time from sharing a file.
std::filesystem::path thumbnail_file(const PictureState& pictures) {
  return pictures.frames_folder / ("t" + std::to_string(next_unique_counter()) + "x" +
                                   unique_suffix() + ".png");
}

// Reads and removes the file a program wrote; empty when there is none.
std::string take_file(const AllowedRoots& roots, const std::filesystem::path& file) {
  std::string bytes;
  if (auto read = read_allowed(roots, file.native()); read.ok()) bytes = std::move(*read);
  // Tried even when the read failed, so a partly usable output does not stay in the folder.
  if (auto exists = guarded_lstat(roots, file.native()); exists.ok() && *exists)
    (void)guarded_remove_file(roots, file.native());
  return bytes;
}

// A frame of a video (a tenth in, at most 10 s) or the cover of a sound file, through ffmpeg.
MadeThumbnail ffmpeg_thumbnail(const ThumbnailTools& with, const Item& item,
                               const std::filesystem::path& path, const ThumbnailOptions& options) {
  const AllowedRoots& roots = with.roots;
  if (!guarded_create_dir_all(roots, with.pictures.frames_folder.native()).ok())
    return {no_picture()};
  const std::filesystem::path out = thumbnail_file(with.pictures);
  std::vector<std::string> args;
  CancelToken cancel;
  if (item.kind == FileKind::video) {
    // A video of 45,000 ms is sampled at 4,500 ms; one of 300,000 ms would give 30,000 and is held
    // to 10,000. An unknown duration gives 0, the start.
    const std::uint64_t t = std::min<std::uint64_t>(item.info.duration_ms.value_or(0) / 10, 10'000);
    // The filter check is reached only for HDR video, as the test stops at the first false.
    const bool tonemap = is_hdr_video(item.info.hdr) &&
                         tonemap_filters_available(with.pictures, with.tools, cancel);
    args = grab_video_frame(path.native(), out.native(), t, tonemap, true, kThumbnailSize);
  } else {
    // The attached picture is the file's first video stream.
    args = grab_video_frame(path.native(), out.native(), 0, false, true, kThumbnailSize);
    // Drops the arguments at positions 5 and 6. This relies on the order in which grab_video_frame
    // builds its list, so the two must change together.
    args.erase(args.begin() + 5, args.begin() + 7);  // no seek
  }
  ToolDeadline deadline{options.wait};
  auto ran = run_tool(with.tools, "ffmpeg", args, {path.native(), out.native()}, cancel, {},
                      &deadline);
  // Collected before the result is looked at, so that the output of a failed run is removed as
  // well.
  const std::string bytes = take_file(roots, out);
  if (!ran.ok() || bytes.empty()) return {no_picture(), deadline.expired};
  return {encode_thumbnail_bytes(bytes)};
}

// SVG, PDF and packages through our own program, killed after the wait.
MadeThumbnail thumbnailer_thumbnail(const ThumbnailTools& with, const std::string& kind,
                                    const std::filesystem::path& path,
                                    const ThumbnailOptions& options) {
  const AllowedRoots& roots = with.roots;
  std::filesystem::path program;
  // A program given in the options wins over the one beside the executable; with neither there is
  // no thumbnail.
  if (options.thumbnailer) {
    program = *options.thumbnailer;
  } else if (with.locator.exe_dir) {
    program = *with.locator.exe_dir / std::string(kThumbnailerName);
  } else {
    return {no_picture()};
  }
  if (!guarded_create_dir_all(roots, with.pictures.frames_folder.native()).ok())
    return {no_picture()};
  const std::filesystem::path out = thumbnail_file(with.pictures);
  if (!check_allowed_path(roots, out.native()).ok()) return {no_picture()};
  CancelToken cancel;
  const ProgramRun run = run_program(with.tools, program,
                                     {kind, path.native(), out.native(),
                                      std::to_string(kThumbnailSize)},
                                     cancel, options.wait, {}, {});
  const std::string bytes = take_file(roots, out);
  // The exit code has meaning only after WIFEXITED holds, so the order of these tests matters. A
  // program ended by a signal counts as failed even if it left a file.
  const bool ok = run.end == ProgramRun::End::exited && WIFEXITED(run.wait_status) &&
                  WEXITSTATUS(run.wait_status) == 0;
  // A timeout is passed on separately from other failures, so the caller can tell a slow run from
  // a file that gives no picture.
  if (!ok || bytes.empty()) return {no_picture(), run.end == ProgramRun::End::timed_out};
  return {encode_thumbnail_bytes(bytes)};
}

}  // namespace

Picture encode_thumbnail_bytes(const std::string& picture_file_bytes) {
  auto pixels = display_pixels(picture_file_bytes, kThumbnailSize, true);
  if (!pixels.ok()) return no_picture();
  return encode_pixels_picture(*pixels, kThumbnailJpegQuality);
}

MadeThumbnail make_thumbnail(const ThumbnailTools& with, const Item& item,
                             const std::filesystem::path& path, const ThumbnailOptions& options) {
  // SVG is left out here although it may be of the image kind; it falls through to the thumbnailer
  // program below.
  if (item.kind == FileKind::image && item.format != FileFormat::svg) {
    auto bytes = read_allowed(with.roots, path.native());
    if (bytes.ok()) {
      auto pixels = display_pixels(std::move(*bytes), kThumbnailSize, true);
      if (pixels.ok()) {
        Picture p = encode_pixels_picture(*pixels, kThumbnailJpegQuality);
        if (p.has_bytes()) return {std::move(p)};
      }
    }
    // A bitmap that cannot be read, decoded or encoded ends here; the external programs are not
    // tried for it.
    return {no_picture()};
  }
  if (item.kind == FileKind::video || item.kind == FileKind::audio)
    return ffmpeg_thumbnail(with, item, path, options);
  if (auto kind = thumbnailer_kind(item.format)) return thumbnailer_thumbnail(with, *kind, path, options);
  return {no_picture()};
}

}  // namespace qm
