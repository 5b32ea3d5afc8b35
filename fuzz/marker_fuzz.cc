// The done-marker reader: whatever it accepts must write back and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto marker = qm::decode_done_marker(bytes);
  if (!marker) return 0;
  const auto again = qm::decode_done_marker(qm::encode_done_marker(*marker));
  if (!again || again->mode != marker->mode || again->app_version != marker->app_version ||
      again->at != marker->at || again->score.has_value() != marker->score.has_value())
    std::abort();
  return 0;
}
