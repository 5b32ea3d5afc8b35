/*
 * Rewrites the metadata chunks of a finished WebP file without decoding or re-encoding its pixels.
 * The bytes pass a demuxer check, are loaded into a mux object, have their three metadata chunks
 * removed or replaced, and are assembled into a new string. The input is left untouched, so a
 * caller can still use it when this fails.
 */
#include <webp/demux.h>
#include <webp/mux.h>

#include <memory>
#include <optional>

#include "base/work_clock.h"
#include "engine/image/webp/webp_codec.h"

namespace qm {

namespace {

struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

std::string_view mux_error_name(WebPMuxError error) {
  switch (error) {
    case WEBP_MUX_OK: return "WEBP_MUX_OK";
    case WEBP_MUX_NOT_FOUND: return "WEBP_MUX_NOT_FOUND";
    case WEBP_MUX_INVALID_ARGUMENT: return "WEBP_MUX_INVALID_ARGUMENT";
    case WEBP_MUX_BAD_DATA: return "WEBP_MUX_BAD_DATA";
    case WEBP_MUX_MEMORY_ERROR: return "WEBP_MUX_MEMORY_ERROR";
    default: return "WEBP_MUX_NOT_ENOUGH_DATA";
  }
}

CoreError mux_failure(WebPMuxError error) {
  return core_error(ErrorCode::engine_failed, "libwebpmux: " + std::string(mux_error_name(error)));
}

}  // namespace

Expected<std::string> set_webp_metadata(std::string_view bytes, const KeptMetadata& metadata) {
  const WorkClock clock(TimedWork::encode);
  const WebPData source{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  // libwebpmux takes some broken frame layouts that it then crashes on when assembling; the
  // demuxer's full check refuses them first.
  WebPDemuxer* checked = WebPDemux(&source);
  if (!checked) return core_error(ErrorCode::engine_failed, "libwebpmux could not parse the file");
  WebPDemuxDelete(checked);
  // The 1 makes the mux copy the input, so it does not depend on `bytes` while chunks are changed.
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&source, 1));
  if (!mux) return core_error(ErrorCode::engine_failed, "libwebpmux could not parse the file");
  // Chunk names are exactly four characters, hence the trailing space in "XMP ".
  const std::pair<const char*, const std::optional<std::string>*> parts[] = {
      {"ICCP", &metadata.icc}, {"EXIF", &metadata.exif}, {"XMP ", &metadata.xmp}};
  for (const auto& [fourcc, part] : parts) {
    // Deleting comes before the test for a kept part, so a chunk that is not kept disappears from
    // the file.
    WebPMuxDeleteChunk(mux.get(), fourcc);  // absent is fine
    if (!*part) continue;
    const WebPData chunk{reinterpret_cast<const uint8_t*>((*part)->data()), (*part)->size()};
    const WebPMuxError set = WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1);
    if (set != WEBP_MUX_OK) return mux_failure(set);
  }
  WebPData out;
  WebPDataInit(&out);
  const WebPMuxError assembled = WebPMuxAssemble(mux.get(), &out);
  if (assembled != WEBP_MUX_OK) {
    // The output belongs to libwebp's allocator and is cleared on failure as well as after the
    // copy below.
    WebPDataClear(&out);
    return mux_failure(assembled);
  }
  std::string result(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  return result;
}

}  // namespace qm
