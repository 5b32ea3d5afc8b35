// Format detection and the ffprobe report reader over untrusted bytes: sniff_format and
// classify_ftyp under extensions that change their decisions, and the text test of heads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "probe/magic.h"
#include "probe/media_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view ext : {"", "cr2", "bmp", "wma", "flac", "aac", "ape", "m4a", "mov"}) {
    (void)qm::sniff_format(bytes, ext);
    (void)qm::classify_ftyp(bytes, ext);
  }
  (void)qm::head_is_text(bytes);
  (void)qm::parse_ffprobe_report(bytes);
  return 0;
}
