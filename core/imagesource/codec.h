// The per-format rows the image-source layer reads: signature test, header reader, decoder.
// Each reader lives in its own <format>_source.cc and knows its library and nothing else.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imagesource/image_source.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

using InfoReader = Expected<SourceInfo> (*)(std::string_view bytes, const SourceLimits& limits);
// Decodes frame `index` of a source the row's reader accepted; `props` are that frame's.
using FrameDecoder = Expected<DecodedFrame> (*)(std::string_view bytes, size_t index,
                                                const FrameProperties& props,
                                                const SourceLimits& limits);

// A row's signature bytes are format_signature(type) (imagesource/signature.h), the one table
// that format detection and the header-size reader read too.
struct CodecRow {
  ImageType type;
  bool (*sniff)(std::string_view bytes);  // the row's signature plus what its reader checks
  InfoReader read_info;                   // header facts, no pixel decode
  FrameDecoder decode;                    // null: no pixel decoder for the type yet
};

// All rows, in the order their signatures are tried (TGA, which has none, comes last).
std::span<const CodecRow> codec_rows();
const CodecRow* codec_row(ImageType type);

// Shared helpers for readers.
CoreError reader_error(std::string_view op, std::string_view what);
Status check_frame_size(std::string_view op, uint64_t width, uint64_t height, const SourceLimits& limits);
SourceInfo single_frame(ImageType type, FrameProperties props);
// The limits' cancel test, and the error a decoder returns when it answered true.
inline bool is_cancelled(const SourceLimits& limits) { return limits.cancelled && limits.cancelled(); }
CoreError cancelled_error();
// A codec's refusal of the data: "engine_failed" with "<op>: <what>".
CoreError decode_error(std::string_view op, std::string_view what);
// Checks the pixel and memory caps for a w × h RGBA buffer of 1- or 2-byte samples, then sizes
// the frame's buffer (zero-filled).
Status prepare_frame(std::string_view op, uint64_t width, uint64_t height, bool sixteen_bit,
                     const SourceLimits& limits, DecodedFrame& frame);
// Size, depth and alpha from a PNG's IHDR (icon files embed PNG images); none without one.
std::optional<FrameProperties> png_ihdr_properties(std::string_view png);

// Signature tests and readers, one pair per format.
bool sniff_jpeg(std::string_view b);
bool sniff_png(std::string_view b);
bool sniff_gif(std::string_view b);
bool sniff_webp(std::string_view b);
bool sniff_avif(std::string_view b);
bool sniff_heic(std::string_view b);
bool sniff_tiff(std::string_view b);
bool sniff_bmp(std::string_view b);
bool sniff_jxl(std::string_view b);
bool sniff_raw(std::string_view b);
bool sniff_psd(std::string_view b);
bool sniff_ico(std::string_view b);
bool sniff_cur(std::string_view b);
bool sniff_icns(std::string_view b);
bool sniff_tga(std::string_view b);
bool sniff_jpeg2000(std::string_view b);

Expected<SourceInfo> read_jpeg_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_png_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_gif_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_webp_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_avif_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_heic_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_tiff_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_bmp_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_jxl_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_raw_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_psd_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_ico_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_icns_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_tga_info(std::string_view b, const SourceLimits& limits);
Expected<SourceInfo> read_jpeg2000_info(std::string_view b, const SourceLimits& limits);

Expected<DecodedFrame> decode_png_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_bmp_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_ico_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_tga_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_psd_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_raw_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_icns_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_gif_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_jpeg_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_webp_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_avif_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_heic_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_tiff_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);
Expected<DecodedFrame> decode_jxl_frame(std::string_view b, size_t index, const FrameProperties& props, const SourceLimits& limits);

}  // namespace qm::imgsrc
