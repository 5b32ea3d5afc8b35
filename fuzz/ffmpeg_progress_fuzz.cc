// ffmpeg's progress report over untrusted bytes, line by line, with fractions checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/video/ffmpeg_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::media::ProgressReader r;
  // Stays within 1 to 20000, never 0: a 20000-byte input gives 1.
  r.duration_ms = 1 + (size % 20000);
  r.sink = [](double f) {
    // The negated range also catches NaN, which fails both comparisons.
    if (!(f >= 0.0 && f <= 1.0)) std::abort();
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    qm::media::parse_ffmpeg_progress(r, text.substr(0, nl));
    // A last line without a newline is already parsed here, as substr clamps npos.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
