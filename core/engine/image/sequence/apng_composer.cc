/*
 * Turns an animated PNG into full RGBA canvases in two passes. The first walks the chunks once and
 * gathers the shared header chunks, each frame's control and its compressed data. The second
 * decodes each region, draws it on one running canvas and copies that canvas out before disposal
 * changes it. The canvas carries over from frame to frame, so frames must be composed in order.
 * Bytes that hold no animation give an empty optional, while a broken animation gives an error.
 */
#include "engine/image/sequence/apng_composer.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/work_clock.h"
#include "engine/image/metadata/png_chunks.h"
#include "imagesource/raster/png_decode.h"

namespace qm {

namespace {

constexpr std::string_view kFrameFailed = "the image decoder could not decode a frame";

CoreError frame_failed() { return core_error(ErrorCode::engine_failed, std::string(kFrameFailed)); }

uint32_t be32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}
uint16_t be16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((uint8_t(d[at]) << 8) | uint8_t(d[at + 1]));
}
std::string put_be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

struct PendingFrame {
  ApngFrameControl control;
  std::string data;  // the zlib stream: IDAT data, or fdAT data without its sequence number
};

// The first four bytes, the sequence number, are skipped. The composer writes rows without bounds
// checks of its own, so a region that is empty or leaves the canvas must be refused here.
std::optional<ApngFrameControl> read_fctl(std::string_view d, uint32_t canvas_w, uint32_t canvas_h) {
  if (d.size() < 26) return std::nullopt;
  ApngFrameControl c;
  c.width = be32(d, 4);
  c.height = be32(d, 8);
  c.x = be32(d, 12);
  c.y = be32(d, 16);
  c.delay_num = be16(d, 20);
  c.delay_den = be16(d, 22);
  c.dispose = static_cast<uint8_t>(d[24]);
  c.blend = static_cast<uint8_t>(d[25]);
  if (c.width == 0 || c.height == 0 || c.dispose > 2 || c.blend > 1) return std::nullopt;
  // The sums are made in 64 bits because 32 would wrap: x = 4294967295 with width 2 would come to
  // 1 and pass.
  if (uint64_t{c.x} + c.width > canvas_w || uint64_t{c.y} + c.height > canvas_h) return std::nullopt;
  return c;
}

// One frame's region as a PNG of its own, decoded to 8-bit RGBA.
Expected<std::vector<uint8_t>> decode_region(const PngChunk& ihdr, const std::vector<PngChunk>& header,
                                             const PendingFrame& frame) {
  std::vector<PngChunk> chunks;
  // The region's size replaces the first 8 of IHDR's 13 bytes; substr(8) keeps the 5 that give bit
  // depth, colour type, compression, filter and interlace.
  PngChunk own_ihdr{"IHDR", put_be32(frame.control.width) + put_be32(frame.control.height) + ihdr.data.substr(8), {}};
  chunks.push_back(std::move(own_ihdr));
  // These go ahead of IDAT because a palette image cannot be decoded without the PLTE before its
  // data.
  for (const PngChunk& c : header) chunks.push_back(PngChunk{c.type, c.data, c.raw});
  chunks.push_back(PngChunk{"IDAT", frame.data, {}});
  chunks.push_back(PngChunk{"IEND", {}, {}});
  auto image = decode_png(write_png_chunks(chunks));
  if (!image.ok()) return frame_failed();
  // The composer steps through the region by the fcTL's width and height, so a picture of another
  // size would be read out of bounds.
  if (image->width != frame.control.width || image->height != frame.control.height) return frame_failed();
  if (const Bits8* px = image->bits8()) return *px;
  return pixels_to_8bit(*image);
}

// Source-over on straight alpha, in integers rounded to nearest. Colour 200 at alpha 128 over
// opaque 100: a255 = 32640 + 32385 = 65025, c = 6528000 + 3238500 = 9766500, which gives colour
// 150 and alpha 255.
void blend_over(uint8_t* dst, const uint8_t* src) {
  const uint32_t sa = src[3];
  if (sa == 255) {
    std::copy(src, src + 4, dst);
    return;
  }
  // Besides saving work, this keeps a255 above zero: a clear source over a clear pixel would
  // otherwise divide by zero.
  if (sa == 0) return;
  const uint32_t da = dst[3];
  const uint32_t a255 = sa * 255 + da * (255 - sa);  // output alpha × 255
  for (int k = 0; k < 3; ++k) {
    const uint64_t c = uint64_t{src[k]} * sa * 255 + uint64_t{dst[k]} * da * (255 - sa);
    dst[k] = static_cast<uint8_t>((c + a255 / 2) / a255);
  }
  dst[3] = static_cast<uint8_t>((a255 + 127) / 255);
}

}  // namespace

// 1/30 gives 33 ms and 5/0 gives 50; a zero numerator returns 100 whatever the denominator.
uint32_t apng_delay_ms(uint16_t delay_num, uint16_t delay_den) {
  if (delay_num == 0) return 100;
  const double den = delay_den == 0 ? 100.0 : double(delay_den);
  return static_cast<uint32_t>(std::round(double(delay_num) / den * 1000.0));
}

Expected<std::optional<Animation>> compose_apng(std::string_view bytes, uint64_t max_bytes,
                                                const CancelTest& cancel) {
  const WorkClock clock(TimedWork::decode);
  const auto chunks = read_png_chunks(bytes);
  // The size test on IHDR is what lets the be32 reads and decode_region's substr(8) go without
  // checks.
  if (!chunks || chunks->empty() || chunks->front().type != "IHDR" || chunks->front().data.size() != 13)
    return std::optional<Animation>{};
  const PngChunk& ihdr = chunks->front();
  const uint32_t width = be32(ihdr.data, 0), height = be32(ihdr.data, 4);

  std::optional<uint32_t> declared;  // acTL's frame count
  std::vector<PngChunk> header;      // what every frame's PNG carries (PLTE, tRNS, ...)
  std::vector<PendingFrame> frames;
  bool seen_idat = false, in_idat = false, fctl_before_idat = false;
  for (size_t i = 1; i < chunks->size(); ++i) {
    const PngChunk& c = (*chunks)[i];
    // Remembering whether the previous chunk was IDAT shows when a second, separate run of IDAT
    // begins, which is refused.
    const bool was_in_idat = in_idat;
    in_idat = c.type == "IDAT";
    if (c.type == "acTL") {
      if (c.data.size() >= 8 && !declared) declared = be32(c.data, 0);
    } else if (c.type == "fcTL") {
      if (!declared) continue;
      auto control = read_fctl(c.data, width, height);
      if (!control) return frame_failed();
      frames.push_back(PendingFrame{*control, {}});
      if (!seen_idat) fctl_before_idat = true;
    } else if (c.type == "IDAT") {
      // The default image is the first frame only when its fcTL comes first.
      if (seen_idat && !was_in_idat) return frame_failed();
      seen_idat = true;
      // Without an earlier fcTL the default image is no part of the animation and its data is
      // dropped. With two fcTL chunks ahead of IDAT neither frame takes the data, and the empty
      // first frame fails in the loop below.
      if (fctl_before_idat && frames.size() == 1) frames.back().data += c.data;
    } else if (c.type == "fdAT") {
      if (!declared) continue;
      // An fdAT needs a frame to belong to and room for its sequence number. A first frame that
      // takes its pixels from IDAT may not have fdAT data as well.
      if (frames.empty() || c.data.size() < 4 || (frames.size() == 1 && fctl_before_idat))
        return frame_failed();
      frames.back().data += c.data.substr(4);
    } else if (c.type != "IEND" && !seen_idat) {
      header.push_back(c);
    }
  }
  if (!declared || *declared <= 1) return std::optional<Animation>{};
  QM_TRY(check_dimensions(width, height));
  // Surplus frames are tolerated, since the loop below stops at the declared count; too few would
  // index past the end.
  if (frames.size() < *declared) return frame_failed();
  // The first frame covers the canvas (as the format requires).
  if (frames.front().control.x != 0 || frames.front().control.y != 0 ||
      frames.front().control.width != width || frames.front().control.height != height)
    return frame_failed();

  Animation animation;
  animation.width = width;
  animation.height = height;
  const size_t row = size_t{width} * 4;
  const uint64_t canvas_bytes = uint64_t{width} * height * 4;
  // The declared count is tested before the canvas is allocated or a region decoded, so an
  // oversized animation fails early.
  if (!animation_fits(width, height, *declared, max_bytes)) return animation_too_large();
  std::vector<uint8_t> canvas(canvas_bytes, 0);
  for (size_t i = 0; i < *declared; ++i) {
    if (cancel && cancel()) return core_error(ErrorCode::cancelled, "cancelled");
    if (!animation_fits(width, height, i + 1, max_bytes)) return animation_too_large();
    const PendingFrame& f = frames[i];
    if (f.data.empty()) return frame_failed();
    QM_ASSIGN_OR_RETURN(std::vector<uint8_t> region, decode_region(ihdr, header, f));
    const ApngFrameControl& c = f.control;
    // "previous" on the first frame clears, as "background" does.
    const uint8_t dispose = (i == 0 && c.dispose == 2) ? 1 : c.dispose;
    std::vector<uint8_t> saved;
    // The copy is taken before drawing, because "previous" brings back what the canvas held before
    // this frame. Other disposals skip the cost.
    if (dispose == 2) saved = canvas;
    const size_t region_row = size_t{c.width} * 4;
    for (uint32_t y = 0; y < c.height; ++y) {
      // On a canvas 100 wide, row is 400, so a region at x 10, y 5 starts at byte 5 × 400 + 40 =
      // 2040.
      uint8_t* dst = canvas.data() + (size_t{c.y} + y) * row + size_t{c.x} * 4;
      const uint8_t* src = region.data() + size_t{y} * region_row;
      if (c.blend == 0) {
        // "Source" replaces alpha too, so a frame can make opaque pixels clear again.
        std::copy(src, src + region_row, dst);
      } else {
        for (uint32_t x = 0; x < c.width; ++x) blend_over(dst + size_t{x} * 4, src + size_t{x} * 4);
      }
    }
    // The canvas is stored before disposal, which only affects what the next frame is drawn on.
    animation.frames.push_back(AnimationFrame{canvas, apng_delay_ms(c.delay_num, c.delay_den)});
    if (dispose == 1) {
      for (uint32_t y = 0; y < c.height; ++y) {
        uint8_t* dst = canvas.data() + (size_t{c.y} + y) * row + size_t{c.x} * 4;
        std::fill(dst, dst + region_row, uint8_t{0});
      }
    } else if (dispose == 2) {
      canvas = std::move(saved);
    }
  }
  return std::optional<Animation>{std::move(animation)};
}

}  // namespace qm
