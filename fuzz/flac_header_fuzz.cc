// The audio engine's reading of a FLAC file's metadata blocks over untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/video/flac_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto h = qm::media::read_flac_header([bytes](std::uint64_t at, std::size_t n) {
    if (at >= bytes.size()) return std::string();
    return std::string(bytes.substr(static_cast<std::size_t>(at), n));
  });
  if (h) (void)h->duration();
  return 0;
}
