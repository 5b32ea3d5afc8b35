/*
 * Lets libtiff read a TIFF from a byte view or write one into a string, and words its failures for
 * the caller. The callbacks work on one position and size kept in the handle, and both open
 * functions go through open_with, which wires them up. Error text gathers in the same handle, from
 * where callers can pass it to libtiff_failure. The handle does not own the bytes or the string,
 * so these must outlive it.
 */
#include "imagesource/tiff_memory.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "imagesource/decoder_fault.h"

namespace qm::imgsrc {

namespace {

tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<TiffMemoryFile*>(h);
  // Past the end the answer is 0 bytes; the test also keeps the subtraction below from wrapping.
  if (n <= 0 || f->pos >= f->size) return 0;
  // A file being written can be read back too. Its data pointer is fetched on each call, because a
  // resize may move the string.
  const char* data = f->out ? f->out->data() : f->data;
  // A short count is returned near the end: at 90 of 100 bytes, a request for 32 gives 10.
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), f->size - f->pos);
  std::memcpy(out, data + f->pos, count);
  f->pos += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t write_proc(thandle_t h, void* in, tmsize_t n) {
  auto* f = static_cast<TiffMemoryFile*>(h);
  // A file opened from a view has no output string, so writes to it fail.
  if (!f->out || n < 0) return -1;
  const uint64_t end = f->pos + static_cast<uint64_t>(n);
  if (end > UINT32_MAX) return -1;  // classic TIFF only
  // Grows but never shrinks: rewriting an earlier part keeps the tail, and a gap left by a seek is
  // filled with zeros.
  if (f->out->size() < end) f->out->resize(end);
  std::memcpy(f->out->data() + f->pos, in, static_cast<size_t>(n));
  f->pos = end;
  f->size = f->out->size();
  return n;
}
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TiffMemoryFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
  // Offsets are unsigned, so a step back arrives as a huge number: from position 100, -10 would
  // overflow and is refused.
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  f->pos = base + off;  // past the end is allowed; reads there give nothing
  return f->pos;
}
// Nothing to close, as the memory belongs to the caller.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<TiffMemoryFile*>(h)->size; }
// Returning 0 says that no mapping is available, so libtiff uses read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Each error replaces the one before, so the handle holds the latest, cut to 255 characters of
// message text.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  auto* out = static_cast<std::string*>(user);
  *out = module ? std::string(module) + ": " + text : std::string(text);
  return 1;  // handled: the global handler stays silent
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Returns null only when the options cannot be allocated. If libtiff refuses the file, the handle
// comes back with an empty `tif` and the reason in `error`, so callers must test both.
std::unique_ptr<TiffHandle> open_with(const char* mode, TiffMemoryFile file, uint64_t max_alloc) {
  auto h = std::make_unique<TiffHandle>();
  // libtiff keeps the addresses of `file` and `error`, so both live in the heap-allocated handle,
  // which stays put when its unique_ptr is moved.
  h->file = file;
  h->opts.reset(TIFFOpenOptionsAlloc());
  if (!h->opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(h->opts.get(), on_error, &h->error);
  TIFFOpenOptionsSetWarningHandlerExtR(h->opts.get(), on_warning, nullptr);
  // Zero leaves the allocation size uncapped. The clamp keeps a large limit from turning negative
  // in the signed type.
  if (max_alloc)
    TIFFOpenOptionsSetMaxSingleMemAlloc(h->opts.get(),
                                        static_cast<tmsize_t>(std::min<uint64_t>(max_alloc, INT64_MAX)));
  h->tif.reset(TIFFClientOpenExt("memory", mode, &h->file, read_proc, write_proc, seek_proc,
                                 close_proc, size_proc, map_proc, unmap_proc, h->opts.get()));
  return h;
}

using D = FaultWords;
constexpr Fault kTiffDamaged = Fault::damaged;
constexpr std::string_view kTiffCorrupt = "its compressed picture data is corrupt";
constexpr std::string_view kTiffEndsEarly = "its picture data ends early";

// libtiff's errors ("module: text"; it gives text alone); the first row found in the text words it.
constexpr FaultRow<std::string_view> kLibtiffFaults[] = {
    {"beyond the", D{Fault::too_large, "it needs more memory than a picture may take"}},
    {"too large", D{Fault::too_large, ""}},
    {"ut of memory", D{Fault::no_memory, ""}},
    {"Failed to allocate", D{Fault::no_memory, ""}},
    {"Cannot read TIFF header", D{Fault::cut_short, ""}},
    {"Not a TIFF", D{kTiffDamaged, "it does not begin as a TIFF file does"}},
    {"not configured", D{Fault::unsupported, "its compression method"}},
    {"decoding is not implemented", D{Fault::unsupported, "its compression method"}},
    {"Sorry, can not handle", D{Fault::unsupported, "its sample layout"}},
    {"Cannot handle different per-sample", D{Fault::unsupported, "its sample layout"}},
    {"Missing needed", D{kTiffDamaged, "a required field is missing"}},
    {"missing required", D{kTiffDamaged, "a required field is missing"}},
    {"Read error", D{Fault::cut_short, kTiffEndsEarly}},
    {"Seek error", D{Fault::cut_short, kTiffEndsEarly}},
    {"Not enough data", D{Fault::cut_short, kTiffEndsEarly}},
    {"byte count", D{kTiffDamaged, "its strip sizes are invalid"}},
    {"irectory", D{kTiffDamaged, "a page directory is invalid"}},
    {"orrupt", D{kTiffDamaged, kTiffCorrupt}},
    {"Decoding error", D{kTiffDamaged, kTiffCorrupt}},
    {"Bad code", D{kTiffDamaged, kTiffCorrupt}},
    {"Premature EOL", D{kTiffDamaged, kTiffCorrupt}},
    {"Line length mismatch", D{kTiffDamaged, kTiffCorrupt}},
    {"overflow", D{kTiffDamaged, "a field holds an invalid value"}},
    {"Invalid", D{kTiffDamaged, "a field holds an invalid value"}},
};

}  // namespace

// A text holding "Read error" is worded as picture data that ends early. The table's patterns that
// lack a first letter, such as "orrupt", match with either a capital or a small one. The raw text
// is passed along as well.
CoreError libtiff_failure(ErrorCode code, std::string_view text) {
  const FaultWords words =
      fault_by_text(std::span<const FaultRow<std::string_view>>(kLibtiffFaults), text);
  return decoder_fault(code, "TIFF", words, "libtiff", text);
}

std::unique_ptr<TiffHandle> open_tiff_memory(std::string_view bytes, uint64_t max_alloc) {
  // "m": no memory mapping, the procs above serve every read.
  return open_with("rm", TiffMemoryFile{bytes.data(), nullptr, bytes.size(), 0}, max_alloc);
}

// Clears `out` first, then keeps a pointer to it. The last mode letter sets the byte order, "b"
// for big-endian and "l" for little-endian.
std::unique_ptr<TiffHandle> create_tiff_memory(std::string& out, bool big_endian) {
  out.clear();
  return open_with(big_endian ? "wmb" : "wml", TiffMemoryFile{nullptr, &out, 0, 0}, 0);
}

}  // namespace qm::imgsrc
