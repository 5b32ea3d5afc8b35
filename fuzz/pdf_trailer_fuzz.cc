// The PDF trailer pre-scan over untrusted bytes: startxref, /Size and the stated object count,
// the file being the input itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/pdf_trailer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qm::pdf_startxref(bytes);
  (void)qm::pdf_size_entry(bytes);
  (void)qm::pdf_stated_object_count(size, [&](std::uint64_t at, std::size_t length) {
    if (at > bytes.size()) __builtin_trap();  // never asked past the end
    return std::string(bytes.substr(static_cast<std::size_t>(at), length));
  });
  return 0;
}
