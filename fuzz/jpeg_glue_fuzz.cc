// The JPEG glue over mozjpeg: the header and scan readers, the decoder and the lossless transcode
// must fail cleanly (an error, never a crash or leak) on any bytes; a transcode that succeeds
// must itself be a readable JPEG of the same size, and the banded one the same file with lanes lent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "jobs/spare_lanes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const qm::JpegScan& scan : qm::read_jpeg_scans(bytes))
    if (scan.components == 0 || scan.components > 4) std::abort();
  const auto header = qm::read_jpeg_header(bytes);
  if (!header.ok()) return 0;
  // Keep the fuzzer's memory in bounds: a few bytes may declare a huge frame.
  if (uint64_t{header->width} * header->height > 4'000'000) return 0;
  if (!header->cmyk) (void)qm::decode_jpeg(bytes);
  // Keep with the searched scans, strip with the scans chosen on bands (tall frames have them),
  // and keep in one sequential scan.
  const std::pair<qm::MetadataPolicy, qm::RewriteScans> runs[] = {
      {qm::MetadataPolicy::keep, qm::RewriteScans::searched},
      {qm::MetadataPolicy::strip, qm::RewriteScans::banded},
      {qm::MetadataPolicy::keep, qm::RewriteScans::sequential},
  };
  const qm::KeptMetadata kept{{}, {}, std::string("<x/>")};
  for (const auto& [policy, scans] : runs) {
    const auto out = qm::transcode_jpeg_lossless(bytes, policy, kept, {}, scans);
    if (!out.ok()) continue;
    const auto again = qm::read_jpeg_header(*out);
    if (!again.ok() || again->width != header->width || again->height != header->height) std::abort();
    if (scans != qm::RewriteScans::banded) continue;
    // With lanes lent the bands' searches and the scans' shares go side by side: the same file.
    qm::set_spare_lanes(3);
    const auto lent = qm::transcode_jpeg_lossless(bytes, policy, kept, {}, scans);
    qm::set_spare_lanes(0);
    if (!lent.ok() || *lent != *out) std::abort();
  }
  return 0;
}
