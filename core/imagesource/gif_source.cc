// GIF through giflib: screen descriptor and the record walk. Image data is skipped block by block
// (DGifGetCode hands out the LZW blocks undecoded), so no pixels are decoded.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagesource/codec.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

struct MemoryInput {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

int read_input(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  if (length <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(length), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

CoreError gif_error(int code) {
  const char* text = GifErrorString(code);
  return reader_error("gif", text ? text : "unreadable file");
}

}  // namespace

bool sniff_gif(std::string_view b) { return has_magic(b, ImageType::gif); }

Expected<SourceInfo> read_gif_info(std::string_view b, const SourceLimits& limits) {
  MemoryInput input{reinterpret_cast<const unsigned char*>(b.data()), b.size(), 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_input, &error));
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

Expected<DecodedFrame> decode_gif(std::string_view b, size_t index, const FrameProperties&,
                                  const SourceLimits& limits) {
  MemoryInput input{reinterpret_cast<const unsigned char*>(b.data()), b.size(), 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_input, &error));
  if (!gif) return decode_error("gif", GifErrorString(error) ? GifErrorString(error) : "unreadable file");
  DecodedFrame frame;
  QM_TRY(prepare_frame("gif", gif->SWidth, gif->SHeight, false, limits, frame));
  const uint32_t cw = frame.width, ch = frame.height;
  auto& canvas = frame.pixels8;  // starts fully transparent

  // Disposal of the frame drawn last: 2 clears its rectangle, 3 restores the canvas before it.
  struct Rect { uint32_t x = 0, y = 0, w = 0, h = 0; } last_rect;
  int last_disposal = 0;
  std::vector<uint8_t> before_last;
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  size_t drawn = 0;
  auto failed = [&](int code) {
    const char* text = GifErrorString(code);
    return decode_error("gif", text ? text : "broken image data");
  };
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return failed(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) return reader_error("gif", "no such frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int label = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &label, &ext) == GIF_ERROR) return failed(gif->Error);
      if (label == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      while (ext)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return failed(gif->Error);
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return decode_error("gif", "unknown record");
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failed(gif->Error);
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
      return decode_error("gif", "bad image rectangle");

    if (last_disposal == DISPOSE_BACKGROUND) {
      for (uint32_t y = last_rect.y; y < last_rect.y + last_rect.h; ++y)
        std::fill_n(canvas.begin() + (size_t{y} * cw + last_rect.x) * 4, size_t{last_rect.w} * 4, 0);
    } else if (last_disposal == DISPOSE_PREVIOUS && !before_last.empty()) {
      canvas = before_last;
    }
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) before_last = canvas;

    const uint32_t left = static_cast<uint32_t>(desc.Left), top = static_cast<uint32_t>(desc.Top);
    const uint32_t fw = static_cast<uint32_t>(desc.Width), fh = static_cast<uint32_t>(desc.Height);
    std::vector<GifPixelType> line(fw);
    // Interlaced images store rows in four passes.
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const uint32_t start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
      for (uint32_t row = start; row < fh; row += step) {
        if (is_cancelled(limits)) return cancelled_error();
        if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) return failed(gif->Error);
        const uint64_t y = uint64_t{top} + row;
        if (y >= ch) continue;  // rows off the canvas are read and dropped
        for (uint32_t x = 0; x < fw && uint64_t{left} + x < cw; ++x) {
          const int c = line[x];
          if (c == gcb.TransparentColor || !map || c >= map->ColorCount) continue;
          uint8_t* px = canvas.data() + (y * cw + left + x) * 4;
          px[0] = map->Colors[c].Red;
          px[1] = map->Colors[c].Green;
          px[2] = map->Colors[c].Blue;
          px[3] = 255;
        }
      }
    }
    if (drawn++ == index) return frame;
    last_disposal = gcb.DisposalMode;
    last_rect = Rect{std::min(left, cw), std::min(top, ch), 0, 0};
    last_rect.w = std::min<uint64_t>(fw, cw - last_rect.x);
    last_rect.h = std::min<uint64_t>(fh, ch - last_rect.y);
    gcb = GraphicsControlBlock{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  }
}

}  // namespace qm::imgsrc
