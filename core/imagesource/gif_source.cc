// GIF: giflib checks the header, the frames are counted by walking the file's blocks (no pixels
// decoded, nothing held per image); a frame is drawn by the shared GIF reader.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/frame_cap.h"
#include "imagesource/codec.h"
#include "imagesource/gif_blocks.h"
#include "imagesource/gif_memory.h"
#include "imagesource/gif_reader.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

CoreError gif_error(int code) {
  const char* text = GifErrorString(code);
  return reader_error("gif", text ? text : "unreadable file");
}

}  // namespace

bool sniff_gif(std::string_view b) { return has_magic(b, ImageType::gif); }

Expected<SourceInfo> read_gif_info(std::string_view b, const SourceLimits& limits) {
  // giflib checks the header as the decoder will; the frames are counted from the blocks alone
  // (giflib would keep a record of every image it passed).
  {
    GifMemoryInput input;
    int error = 0;
    const GifHandle gif = open_gif_memory(b, input, &error);
    if (!gif) return gif_error(error);
    QM_TRY(check_frame_size("gif", gif->SWidth, gif->SHeight, limits));
  }
  SourceInfo info;
  info.type = ImageType::gif;
  FrameProperties canvas;
  canvas.color_model = "RGB";
  const GifBlocks blocks =
      walk_gif_blocks(b, limits.max_frames, limits.cancelled, [&](bool transparent) {
        FrameProperties p = canvas;
        p.has_alpha = transparent;
        info.frames.push_back(FrameInfo{std::move(p), GainMapKind::none});
      });
  if (!blocks.header) return reader_error("gif", "unreadable file");
  if (blocks.end == GifBlocks::End::cancelled) return cancelled_error();
  if (blocks.end == GifBlocks::End::too_many) return animation_too_many_frames(limits.max_frames);
  for (FrameInfo& f : info.frames) {
    f.properties->width = blocks.width;
    f.properties->height = blocks.height;
  }
  // A cut-short file keeps the frames read before the damage, as image viewers show them.
  if (info.frames.empty()) return reader_error("gif", "no image in the file");
  return info;
}

Expected<DecodedFrame> decode_gif_frame(std::string_view b, size_t index, const FrameProperties&,
                                  const SourceLimits& limits) {
  std::string error;
  auto reader = GifReader::open(b, &error);
  if (!reader) return decode_error("gif", error);
  DecodedFrame frame;
  QM_TRY(prepare_frame("gif", reader->screen_width(), reader->screen_height(), false, limits, frame));
  for (size_t drawn = 0;; ++drawn) {  // the canvas starts fully transparent
    switch (reader->draw_next(frame.pixels8, limits.max_memory, limits.cancelled)) {
      case GifReader::Next::image:
        if (drawn == index) return frame;
        break;
      case GifReader::Next::end: return reader_error("gif", "no such frame");
      case GifReader::Next::cancelled: return cancelled_error();
      case GifReader::Next::failed: return decode_error("gif", reader->error());
    }
  }
}

}  // namespace qm::imgsrc
