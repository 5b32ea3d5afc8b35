// GIF images read record by record through giflib (never the whole file at once) and drawn onto
// a full canvas: each image's palette expanded, its transparent index left out, and the image
// before it undone by its disposal first ("background" clears to transparent black, "previous"
// puts the canvas back as it was before that image).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct GifImageFacts {
  uint32_t left = 0, top = 0, width = 0, height = 0;  // as stored; may reach past the screen
  int disposal = 0;                                   // 0 none, 1 keep, 2 background, 3 previous
  int delay_cs = 0;                                   // hundredths of a second
};

class GifReader {
 public:
  enum class Next : uint8_t { image, end, failed, cancelled };

  // None when giflib refuses the header; `error` then holds its text.
  static std::unique_ptr<GifReader> open(std::string_view bytes, std::string* error);
  ~GifReader();
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  uint32_t screen_width() const { return width_; }
  uint32_t screen_height() const { return height_; }

  // Undoes the image drawn last, reads the records up to the next image and draws it onto
  // `canvas` (screen width × height × 4 bytes, RGBA). An image whose width × height × 4 exceeds
  // `max_image_bytes` fails before anything of it is read; `cancelled` is asked between rows.
  Next draw_next(std::vector<uint8_t>& canvas, uint64_t max_image_bytes,
                 const std::function<bool()>& cancelled = {});

  const GifImageFacts& image() const { return image_; }  // the image drawn last
  const std::string& error() const { return error_; }    // after `failed`
  // Plays as read so far: 0 forever, else the looping extension's repeat count + 1 (1 without one).
  uint32_t loop_count() const { return loop_count_; }

 private:
  struct Impl;
  explicit GifReader(std::unique_ptr<Impl> impl);
  Next fail(std::string text);
  Next fail_gif();
  void undo_last(std::vector<uint8_t>& canvas);

  std::unique_ptr<Impl> impl_;
  uint32_t width_ = 0, height_ = 0;
  GifImageFacts image_;
  bool drawn_ = false;
  std::vector<uint8_t> before_last_;  // the canvas before an image with "previous" disposal
  std::string error_;
  uint32_t loop_count_ = 1;
};

}  // namespace qm
