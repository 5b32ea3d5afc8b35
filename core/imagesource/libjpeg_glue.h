// The one glue to libjpeg: the error trap every libjpeg object uses (the image-source reader and
// the engine's encoder, decoders and transcoder), the cancel hook on libjpeg's progress monitor,
// the memory cap and a growing memory destination. `error_exit` keeps the message and longjmps
// back to the setjmp of the function that drives the object; messages (warnings, a truncated
// file for instance) are ignored. A function that calls setjmp holds only plain
// data, so the jump skips no destructor and no C++ exception ever crosses a libjpeg frame.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "imagesource/decoder_fault.h"

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}
#ifndef QM_MOZJPEG
#error "jpeglib.h must be mozjpeg's (cmake/mozjpeg.cmake), not the system's"
#endif

namespace qm::imgsrc {

struct LibjpegTrap {
  jpeg_error_mgr mgr;  // first member: libjpeg's error pointer is cast back to the trap
  std::jmp_buf jump;
  int code;            // libjpeg's msg_code of the error
  char text[JMSG_LENGTH_MAX];
  jpeg_progress_mgr progress;
  const std::function<bool()>* cancelled;  // asked by the progress monitor; may be null
  bool was_cancelled;                      // the jump came from the progress monitor
};

// Asks `cancelled` (when not null or empty) from libjpeg's progress monitor, which runs every
// few rows of every pass; a true answer jumps back like an error with `was_cancelled` set. Call
// after the object is created. The function must not throw.
void watch_cancel(j_common_ptr cinfo, LibjpegTrap* trap, const std::function<bool()>* cancelled);

// jpeg_std_error with the trap's error_exit and a message handler that ignores warnings.
jpeg_error_mgr* install_trap(LibjpegTrap* trap);

// The memory libjpeg may use per object: enough for the coefficients of an image at the pixel
// limit with four full-size components, so libjpeg fails cleanly beyond it.
long libjpeg_memory_limit();

// "libjpeg: <library text>".
std::string trap_message(const LibjpegTrap& trap);

// The plain words of a decode's failure, by libjpeg's msg_code.
FaultWords libjpeg_fault(int msg_code);

// A decode's failure: "cancelled" when the progress monitor stopped it, else `code` with the
// plain words of the trap's msg_code and libjpeg's text as the detail ("The JPEG file is damaged:
// a Huffman table is missing (libjpeg: Huffman table 0x01 was not defined)").
CoreError libjpeg_read_failure(const LibjpegTrap& trap, ErrorCode code = ErrorCode::engine_failed);

// mozjpeg's scan search (JBOOLEAN_OPTIMIZE_SCANS) writes each trial scan into a block it mallocs
// outside libjpeg's pools and frees them only when the compression finishes. The build routes
// those mallocs and frees through `qm_mozjpeg_scan_malloc` and `qm_mozjpeg_scan_free`
// (cmake/mozjpeg.cmake); while a ScanBuffers lives, the blocks made on its thread are recorded,
// and the ones still held when it ends (a compression that failed or was cancelled part-way) are
// freed. Make one before a compression starts and keep it past jpeg_destroy_compress.
class ScanBuffers {
 public:
  ScanBuffers();
  ~ScanBuffers();
  ScanBuffers(const ScanBuffers&) = delete;
  ScanBuffers& operator=(const ScanBuffers&) = delete;

 private:
  std::vector<void*> held_;
  ScanBuffers* outer_;
  friend void* scan_malloc(size_t size);
  friend void scan_free(void* block);
};

// A growing memory destination owned by the caller: `data` is malloc'ed and stays with the
// caller on every path (free it with std::free), `size` is set by term_destination.
struct GrowingDest {
  jpeg_destination_mgr pub;  // first member
  unsigned char* data;
  size_t capacity;
  size_t size;
};
void use_growing_dest(j_compress_ptr cinfo, GrowingDest* dest);

// A marker segment for a compressor, as plain data for the setjmp functions; the payload stays
// the caller's.
struct MarkerRef {
  int code;
  const JOCTET* data;
  unsigned length;
};
// One per marker of `markers` (each with a `code` and a string `payload`), in order.
template <class Markers>
std::vector<MarkerRef> marker_refs(const Markers& markers) {
  std::vector<MarkerRef> out;
  for (const auto& m : markers)
    out.push_back({m.code, reinterpret_cast<const JOCTET*>(m.payload.data()),
                   static_cast<unsigned>(m.payload.size())});
  return out;
}
// Writes them in order; call after jpeg_start_compress or jpeg_write_coefficients.
void write_markers(j_compress_ptr cinfo, const MarkerRef* markers, size_t count);

// The ICC profile of the saved APP2 markers (jpeg_save_markers for JPEG_APP0 + 2 before
// jpeg_read_header): its numbered chunks joined in order into a malloc'ed block the caller frees.
// False, with nothing allocated, when there is none or a chunk is missing, repeated or
// inconsistent.
bool read_icc_profile(j_decompress_ptr cinfo, JOCTET** icc, unsigned* length);

}  // namespace qm::imgsrc
