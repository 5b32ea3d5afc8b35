/*
 * Plays a GIF onto a caller's canvas, one image per draw_next call. Each call reads records up to
 * the next image, undoes the image before it by its disposal, and draws the new one over what
 * remains. The caller must pass the same canvas each time and leave it unaltered, since the undo
 * step relies on what earlier calls drew. The facts of the last image and the saved canvas carry
 * over between calls.
 */
#include "imagesource/gif_reader.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "imagesource/gif_memory.h"

namespace qm {

namespace {

std::string gif_text(int code, const char* fallback) {
  const char* text = GifErrorString(code);
  return text ? text : fallback;
}

bool is_loop_extension(const GifByteType* block) {
  return block && block[0] == 11 &&
         (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
}

}  // namespace

struct GifReader::Impl {
  // Declared before the handle so that it is destroyed after it. giflib keeps this member's
  // address, which stays valid because Impl lives on the heap and only its pointer moves.
  GifMemoryInput input;
  GifHandle handle;
  GifFileType* gif = nullptr;
};

GifReader::GifReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  width_ = static_cast<uint32_t>(std::max(impl_->gif->SWidth, 0));
  height_ = static_cast<uint32_t>(std::max(impl_->gif->SHeight, 0));
}

GifReader::~GifReader() = default;

std::unique_ptr<GifReader> GifReader::open(std::string_view bytes, std::string* error) {
  auto impl = std::make_unique<Impl>();
  int code = 0;
  impl->handle = open_gif_memory(bytes, impl->input, &code);
  impl->gif = impl->handle.get();
  if (!impl->gif) {
    if (error) *error = gif_text(code, "unreadable file");
    return nullptr;
  }
  return std::unique_ptr<GifReader>(new GifReader(std::move(impl)));
}

GifReader::Next GifReader::fail(std::string text) {
  error_ = std::move(text);
  return Next::failed;
}

GifReader::Next GifReader::fail_gif() { return fail(gif_text(impl_->gif->Error, "broken image data")); }

void GifReader::undo_last(std::vector<uint8_t>& canvas) {
  if (!drawn_) return;
  if (image_.disposal == DISPOSE_BACKGROUND) {
    // Images may reach past the screen, so the rectangle is clipped. Limiting the corner first
    // keeps the subtraction from wrapping: on a screen 100 wide, left 90 and width 20 clear 10
    // columns.
    const uint32_t x0 = std::min(image_.left, width_), y0 = std::min(image_.top, height_);
    const uint32_t w = std::min(image_.width, width_ - x0), h = std::min(image_.height, height_ - y0);
    for (uint32_t y = y0; y < y0 + h; ++y)
      std::fill_n(canvas.begin() + static_cast<std::ptrdiff_t>((size_t{y} * width_ + x0) * 4), size_t{w} * 4, 0);
  } else if (image_.disposal == DISPOSE_PREVIOUS && !before_last_.empty()) {
    canvas.swap(before_last_);
  }
  before_last_.clear();
}

GifReader::Next GifReader::draw_next(std::vector<uint8_t>& canvas, uint64_t max_image_bytes,
                                     const std::function<bool()>& cancelled) {
  GifFileType* gif = impl_->gif;
  // Fresh for each call, so a graphic control extension affects only the image that follows it.
  // Without one there is no transparent index and no disposal.
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail_gif();
    if (record == TERMINATE_RECORD_TYPE) return Next::end;
    if (record == EXTENSION_RECORD_TYPE) {
      int label = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &label, &ext) == GIF_ERROR) return fail_gif();
      if (label == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      const bool looping = label == APPLICATION_EXT_FUNC_CODE && is_loop_extension(ext);
      bool first_sub_block = true;
      // The whole chain of sub-blocks must be read before giflib can go on to the next record; a
      // null ext marks its end.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail_gif();
        if (looping && first_sub_block && ext && ext[0] >= 3 && ext[1] == 1) {
          const uint32_t repeats = ext[2] | (uint32_t{ext[3]} << 8);
          // The stored number counts repeats after the first play: 3 means 4 plays, while 0 means
          // forever.
          loop_count_ = repeats == 0 ? 0 : repeats + 1;
        }
        first_sub_block = false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return fail("unknown record");
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail_gif();
    // giflib records every image read so far, its array grown by one each time (a copy of the
    // whole array where realloc cannot remap: quadratic in the frames). Nothing here reads them.
    GifFreeSavedImages(gif);
    // giflib places the next image by this count, so it must return to 0 together with the freed
    // array.
    gif->ImageCount = 0;
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
      return fail("bad image rectangle");
    const uint32_t fw = static_cast<uint32_t>(desc.Width), fh = static_cast<uint32_t>(desc.Height);
    // Refused before the undo step, so the canvas still shows the previous image.
    if (uint64_t{fw} * fh * 4 > max_image_bytes) return fail("frame larger than the memory limit");

    // The order matters: undoing needs the old image_, and the copy for "previous" disposal must
    // be taken after the undo and before any new pixel is drawn.
    undo_last(canvas);
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) before_last_ = canvas;
    image_ = GifImageFacts{static_cast<uint32_t>(desc.Left), static_cast<uint32_t>(desc.Top), fw, fh,
                           gcb.DisposalMode, gcb.DelayTime};
    drawn_ = true;

    // The image's own palette goes before the screen's. With neither, the rows are read but
    // nothing is drawn.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    const uint32_t left = image_.left, top = image_.top;
    std::vector<GifPixelType> line(fw);
    // Interlaced images store their rows in four passes.
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    // For 10 interlaced rows the passes bring rows 0 and 8, then 4, then 2 and 6, then the odd
    // ones.
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const uint32_t start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
      for (uint32_t row = start; row < fh; row += step) {
        // Stopping here leaves the canvas partly drawn.
        if (cancelled && cancelled()) return Next::cancelled;
        if (DGifGetLine(gif, line.data(), static_cast<int>(fw)) == GIF_ERROR) return fail_gif();
        const uint64_t y = uint64_t{top} + row;
        if (y >= height_) continue;  // rows off the canvas are read and dropped
        for (uint32_t x = 0; x < fw && uint64_t{left} + x < width_; ++x) {
          const int c = line[x];
          // Skipped pixels keep what the canvas already shows; an index beyond the palette is
          // treated like the transparent one.
          if (c == gcb.TransparentColor || !map || c >= map->ColorCount) continue;
          uint8_t* px = canvas.data() + (y * width_ + left + x) * 4;
          px[0] = map->Colors[c].Red;
          px[1] = map->Colors[c].Green;
          px[2] = map->Colors[c].Blue;
          px[3] = 255;
        }
      }
    }
    return Next::image;
  }
}

}  // namespace qm
