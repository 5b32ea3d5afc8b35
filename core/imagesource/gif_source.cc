// GIF through giflib: screen descriptor and the record walk. Image data is skipped block by block
// (DGifGetCode hands out the LZW blocks undecoded), so no pixels are decoded; a frame is drawn by
// the shared GIF reader.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagesource/codec.h"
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
  GifMemoryInput input;
  int error = 0;
  const GifHandle gif = open_gif_memory(b, input, &error);
  if (!gif) return gif_error(error);
  QM_TRY(check_frame_size("gif", gif->SWidth, gif->SHeight, limits));

  FrameProperties canvas;
  canvas.width = static_cast<uint32_t>(gif->SWidth);
  canvas.height = static_cast<uint32_t>(gif->SHeight);
  canvas.color_model = "RGB";

  SourceInfo info;
  info.type = ImageType::gif;
  bool transparent = false;  // set by a graphic control extension ahead of the image
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) break;
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
      if (info.frames.size() >= limits.max_frames) return reader_error("gif", "too many frames");
      FrameProperties p = canvas;
      p.has_alpha = transparent;
      info.frames.push_back(FrameInfo{std::move(p), GainMapKind::none});
      transparent = false;
      int code_size = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) break;
      bool failed = false;
      while (block && !failed) failed = DGifGetCodeNext(gif.get(), &block) == GIF_ERROR;
      if (failed) break;
    } else if (record == EXTENSION_RECORD_TYPE) {
      int label = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &label, &ext) == GIF_ERROR) break;
      if (label == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) != 0;
      bool failed = false;
      while (ext && !failed) failed = DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR;
      if (failed) break;
    } else {
      break;
    }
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
