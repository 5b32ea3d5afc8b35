/*
 * Turns a libwebp status into the error the callers report: a status picks its row of plain words,
 * and its name goes along as the technical detail. Where libwebp gave no status, one is worked out
 * from the bytes first, by the demuxer and then the feature reader, and can be passed on to the
 * same wording. Nothing is kept between calls.
 */
#include "imagesource/libwebp_glue.h"

#include <webp/demux.h>

namespace qm::imgsrc {

namespace {

using D = FaultWords;

constexpr FaultRow<VP8StatusCode> kLibwebpFaults[] = {
    {VP8_STATUS_BITSTREAM_ERROR, D{Fault::damaged, "its picture data is corrupt"}},
    {VP8_STATUS_NOT_ENOUGH_DATA, D{Fault::cut_short, ""}},
    {VP8_STATUS_SUSPENDED, D{Fault::cut_short, ""}},
    {VP8_STATUS_UNSUPPORTED_FEATURE, D{Fault::unsupported, ""}},
    {VP8_STATUS_OUT_OF_MEMORY, D{Fault::no_memory, ""}},
};

std::string_view status_name(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "OK";
    case VP8_STATUS_OUT_OF_MEMORY: return "OUT_OF_MEMORY";
    case VP8_STATUS_INVALID_PARAM: return "INVALID_PARAM";
    case VP8_STATUS_BITSTREAM_ERROR: return "BITSTREAM_ERROR";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "UNSUPPORTED_FEATURE";
    case VP8_STATUS_SUSPENDED: return "SUSPENDED";
    case VP8_STATUS_USER_ABORT: return "USER_ABORT";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
  }
  return "unknown status";
}

}  // namespace

FaultWords libwebp_fault(VP8StatusCode status) {
  return fault_by_code(std::span<const FaultRow<VP8StatusCode>>(kLibwebpFaults), status);
}

CoreError libwebp_failure(ErrorCode code, VP8StatusCode status) {
  return decoder_fault(code, "WebP", libwebp_fault(status), "libwebp", status_name(status));
}

VP8StatusCode webp_status(std::string_view bytes) {
  const WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  // The partial demuxer accepts a file that stops early, so `state` can tell a cut-off file from a
  // malformed one.
  WebPDemuxer* demux = WebPDemuxPartial(&data, &state);
  WebPDemuxDelete(demux);
  if (state == WEBP_DEMUX_PARSE_ERROR) return VP8_STATUS_BITSTREAM_ERROR;
  if (state != WEBP_DEMUX_DONE) return VP8_STATUS_NOT_ENOUGH_DATA;
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.bytes, data.size, &features);
  // The caller already knows libwebp refused the bytes, so OK must not come back as the reason.
  return status == VP8_STATUS_OK ? VP8_STATUS_BITSTREAM_ERROR : status;
}

}  // namespace qm::imgsrc
