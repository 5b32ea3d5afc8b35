// JPEG encoding and decoding through mozjpeg: the encoder of RGBA or grey pixels with the kept
// metadata's markers in three profiles (mozjpeg's best, the search's quick probe, sequential), the decoder
// to 8-bit RGBA, and the frame header reader. Failures are "engine_failed" with libjpeg's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

struct JpegHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  bool cmyk = false;  // the JPEG colour space is CMYK or YCCK
  bool grey = false;
  // The IJG quality whose scaled standard table is nearest the file's luma table (1 to 100), 0
  // when the file has none: what a camera or an editor wrote it at.
  int quality = 0;
};

// How an encode trades time for bytes.
enum class JpegProfile : uint8_t {
  // mozjpeg's default profile: progressive with searched scans and optimised Huffman tables,
  // trellis quantisation and its own quantisation tables. Every output the user keeps.
  best,
  // The same tables and overshoot deringing, sequential with the standard Huffman tables, no
  // trellis: the quality search's quick probes, whose bytes only compare with each other. Its
  // pixels stay close to `best`'s at the same quality, a little better.
  probe,
  // The plain libjpeg profile: sequential, standard tables and Huffman tables, no trellis; much
  // quicker to write and to show (shown pictures), and the probe of `standard`.
  sequential,
  // The standard tables without trellis or deringing, progressive with searched scans and
  // optimised Huffman tables: decodes to the pixels of `sequential` at the same quality, in fewer
  // bytes. Where mozjpeg's tables lose at high qualities, the search's second candidate.
  standard,
  // `best` without trellis quantisation: the encoder holds one array of coefficients for the
  // whole picture instead of two (trellis quantises again from the unquantised ones). What
  // `best` becomes for a picture too large for both (affordable_profile).
  untrellised,
};

// How the two chroma planes are sampled and quantised.
enum class JpegChroma : uint8_t {
  half,  // 4:2:0
  full,  // 4:4:4
  // Drawn pictures (thin coloured lines, small marks on flat ground), where halving the chroma
  // vertically too blurs the marks' colour more than coarser steps do: 4:2:2 with the chroma
  // tables kJpegWideChromaDrop qualities lower than luma's...
  wide,
  // ...and 4:4:4 with them kJpegCoarseChromaDrop lower.
  coarse,
};
inline constexpr int kJpegWideChromaDrop = 20;
inline constexpr int kJpegCoarseChromaDrop = 40;

constexpr JpegChroma chroma_of(bool full_chroma) { return full_chroma ? JpegChroma::full : JpegChroma::half; }

// What an encode may hold at once: the 8-bit picture (4 bytes a pixel) and the encoder's arrays
// of coefficients for the whole picture (128 bytes a block, two with trellis quantisation). The
// rest of a job (the source's bytes, the metric's tiles, the output) fits in another half
// gigabyte: a 100-megapixel 4:4:4 picture with both arrays took 1.8 GB.
inline constexpr uint64_t kJpegEncodeBudget = uint64_t{1} << 30;

// Bytes of one whole-picture array of coefficients: blocks of 8 × 8 pixels in each of the three
// planes (one for grey), the chroma planes halved as `chroma` samples them, the edges padded to
// whole units as the library pads them.
uint64_t jpeg_coefficient_bytes(uint32_t width, uint32_t height, bool grey, JpegChroma chroma);

// The luma DC quantisation step an encode at `quality` (1 to 100) writes in every profile:
// mozjpeg's tables and the standard ones both start at 16, scaled as libjpeg scales them.
int jpeg_luma_dc_step(int quality);
// The lowest quality at or under `quality` whose luma DC step is less than a third coarser
// than `quality`'s.
int jpeg_gentle_dc_floor(int quality);

// `best`, or `untrellised` where the picture and best's two arrays would pass kJpegEncodeBudget;
// other profiles as they are. encode_jpeg encodes with this profile; a sample of a picture
// encodes with the picture's.
JpegProfile affordable_profile(JpegProfile profile, uint32_t width, uint32_t height, bool grey,
                               JpegChroma chroma);

// One scan of a JPEG file: the frame's components it holds (their order in the frame), its band of
// coefficients (zigzag positions ss to se) and its successive approximation bits.
struct JpegScan {
  uint8_t components = 0;
  std::array<uint8_t, 4> component{};
  uint8_t ss = 0, se = 0, ah = 0, al = 0;
  bool operator==(const JpegScan&) const = default;
};

// The scans of a JPEG file in the order written, from its frame and scan headers; empty when
// the file has no frame, a scan names a component the frame lacks, or a segment is cut short.
std::vector<JpegScan> read_jpeg_scans(std::string_view bytes);

// `quality` is truncated toward zero; `profile` as affordable_profile gives it for the image. A
// grey image is written with one component (its red samples); alpha is ignored. `cancel`, asked
// every few rows, ends the work with "cancelled" (here and in the decoders below).
// `dc_quality`, when above `quality`, gives every table its DC step: smooth gradients band at
// coarse DC steps long before coarser AC steps show.
// `fixed_scans` writes the progressive profiles (best, standard, untrellised) in a fixed
// progression instead of mozjpeg's scan search (about half of a best encode's time): the same
// coefficients, so the same pixels, in up to a few percent more bytes.
// `scans`, when not empty, writes the progressive profiles in those scans instead (the scans the
// search chose for another encode of the picture: read_jpeg_scans), also the same pixels; a
// progression the library refuses for this picture is searched as usual.
Expected<std::string> encode_jpeg(const RgbaImage& image, JpegChroma chroma, const KeptMetadata& kept,
                                  float quality, JpegProfile profile = JpegProfile::best,
                                  const CancelTest& cancel = {}, int dc_quality = 0,
                                  bool fixed_scans = false, const std::vector<JpegScan>& scans = {});

// An empty buffer whose capacity of `bytes` is backed now (imgsrc::prefault_pages), for 8-bit
// pixels about to be written whole: fresh memory faulted in page by page as it is first written
// costs far more.
Bits8 prefaulted_bits8(size_t bytes);

Expected<RgbaImage> decode_jpeg(std::string_view bytes, const CancelTest& cancel = {});
// The same into `out`, whose 8-bit pixel buffer is reused when it is already the size: a search
// decoding one candidate after another of a large picture takes no fresh memory for each.
Status decode_jpeg_into(std::string_view bytes, RgbaImage& out, const CancelTest& cancel = {});

// Only the pixels inside each region, decoded row by row through one row buffer, in the order of
// `regions`: the metric's tiles of a large candidate without its whole canvas. Empty when the
// file's size is not canvas_width × canvas_height. Errors as decode_jpeg's.
Expected<std::vector<RgbaImage>> decode_jpeg_regions(std::string_view bytes,
                                                     const std::vector<MetricRegion>& regions,
                                                     uint32_t canvas_width, uint32_t canvas_height,
                                                     const CancelTest& cancel = {});
// The same into `parts`, whose buffers are reused where they are large enough: a search scoring
// one probe after another on tiles takes no fresh memory for each. `parts` is left empty when
// the file's size differs or the decode fails.
Status decode_jpeg_regions_into(std::string_view bytes, const std::vector<MetricRegion>& regions,
                                uint32_t canvas_width, uint32_t canvas_height,
                                std::vector<RgbaImage>& parts, const CancelTest& cancel = {});

Expected<JpegHeader> read_jpeg_header(std::string_view bytes);

}  // namespace qm
