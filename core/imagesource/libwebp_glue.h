// libwebp's failures in plain words: its status codes (the still decoder's, and the demuxer's
// parse state taken as one), one table for the image-source reader and the engine's decoders.
#pragma once

#include <webp/decode.h>

#include <string_view>

#include "base/error.h"
#include "imagesource/decoder_fault.h"

namespace qm::imgsrc {

// The plain words of a status.
FaultWords libwebp_fault(VP8StatusCode status);

// `code` with the words of `status` and its name as the detail ("The WebP file is cut short
// (libwebp: NOT_ENOUGH_DATA)").
CoreError libwebp_failure(ErrorCode code, VP8StatusCode status);

// Why libwebp refuses `bytes` when the demuxer or the animation decoder gives no status: the
// demuxer's parse state (an error: BITSTREAM_ERROR; a header or frames cut off: NOT_ENOUGH_DATA),
// then the features of the first picture; BITSTREAM_ERROR when both pass. Reads headers only.
VP8StatusCode webp_status(std::string_view bytes);

}  // namespace qm::imgsrc
