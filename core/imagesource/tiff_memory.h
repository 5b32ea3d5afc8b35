// libtiff over bytes in memory: a reader over borrowed bytes and a writer into a growing buffer.
// The library's messages go to per-handle handlers, so nothing is printed and concurrent users
// share no state.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::imgsrc {

struct TiffMemoryFile {
  const char* data = nullptr;  // reading
  std::string* out = nullptr;  // writing
  uint64_t size = 0;
  uint64_t pos = 0;
};

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct TiffOptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// An open TIFF with the library's last error message in `error`. `tif` is null when the library
// refused to open it; the handle itself is null only when out of memory.
struct TiffHandle {
  std::string error = "unreadable file";
  TiffMemoryFile file;
  std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> opts;
  std::unique_ptr<TIFF, TiffCloser> tif;
};

// A read's failure under `code`: libtiff's last message (`text`) in plain words, the message kept
// as the detail.
CoreError libtiff_failure(ErrorCode code, std::string_view text);

// Reading (`max_alloc`: libtiff's largest single allocation).
std::unique_ptr<TiffHandle> open_tiff_memory(std::string_view bytes, uint64_t max_alloc);
// Writing into `out`; `big_endian` picks the byte order. Closing the handle (reset of `tif`)
// finishes the file.
std::unique_ptr<TiffHandle> create_tiff_memory(std::string& out, bool big_endian);

}  // namespace qm::imgsrc
