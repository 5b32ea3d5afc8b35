/*
 * Connects libjpeg's C callbacks to the readers and encoders: errors and cancellation are recorded
 * in a trap and leave by longjmp, compressed output goes to a buffer that doubles, and scan
 * buffers are tracked per thread so that a scope can free leftovers. A caller installs the trap,
 * calls setjmp, creates the libjpeg object and only then attaches the cancel monitor or
 * destination. After a jump, the trap's code and text are turned into a worded error. The rest
 * joins ICC chunks, writes markers and gives mozjpeg its allocation functions.
 */
#include "imagesource/libjpeg_glue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imagesource/jpeg_block_cache.h"
#include "imagesource/raster/rgba_image.h"

namespace qm::imgsrc {

namespace {

// Stands in for libjpeg's default, which ends the process. The cast relies on `mgr` lying at the
// start of LibjpegTrap, and the function that called setjmp must still be running.
void trap_error_exit(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<LibjpegTrap*>(cinfo->err);
  trap->code = cinfo->err->msg_code;
  (*cinfo->err->format_message)(cinfo, trap->text);
  std::longjmp(trap->jump, 1);
}

// libjpeg sends warnings and trace messages here. Dropping them keeps stderr quiet and lets
// decoding of slightly damaged data carry on.
void ignore_message(j_common_ptr, int) {}

// Called by libjpeg as work advances. A cancel leaves `code` at 0, so callers must look at
// `was_cancelled` before they interpret the code.
void cancel_monitor(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<LibjpegTrap*>(cinfo->err);
  if (!trap->cancelled || !(*trap->cancelled)()) return;
  trap->was_cancelled = true;
  std::strcpy(trap->text, "cancelled");
  std::longjmp(trap->jump, 1);
}

// The innermost live scope on this thread; when null, the scan functions act as plain malloc and
// free.
thread_local ScanBuffers* t_scan_buffers = nullptr;

constexpr size_t kFirstBlock = 64 * 1024;

// Allocates only when the destination has no buffer, so one left from an earlier picture is reused
// at its full capacity and overwritten from the start.
void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<GrowingDest*>(cinfo->dest);
  if (!d->data) {
    d->data = static_cast<unsigned char*>(std::malloc(kFirstBlock));
    // ERREXIT1 ends in the trap's longjmp, so the lines after it never see a null buffer.
    if (!d->data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    d->capacity = kFirstBlock;
  }
  d->pub.next_output_byte = d->data;
  d->pub.free_in_buffer = d->capacity;
}

// libjpeg calls this when the buffer is full, and the whole old capacity counts as written. From
// 65,536 bytes it grows to 131,072, and writing resumes at offset 65,536 with 65,536 bytes free.
boolean dest_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<GrowingDest*>(cinfo->dest);
  const size_t grown = d->capacity * 2;
  // On failure realloc leaves the old block, which the caller still frees.
  auto* more = static_cast<unsigned char*>(std::realloc(d->data, grown));
  if (!more) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  d->data = more;
  // The block may have moved, so the write position is rebuilt from the new address; `capacity`
  // still holds the old size here and must be updated last.
  d->pub.next_output_byte = more + d->capacity;
  d->pub.free_in_buffer = grown - d->capacity;
  d->capacity = grown;
  return TRUE;
}

// Runs at the end of compression. With a capacity of 131,072 and 31,072 bytes free, the size is
// 100,000. A compression left by longjmp does not get here, so `size` is then not updated.
void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<GrowingDest*>(cinfo->dest);
  d->size = d->capacity - d->pub.free_in_buffer;
}

}  // namespace

// Scopes form a stack through `outer_`, so they must end in the reverse order of their creation,
// on the same thread.
ScanBuffers::ScanBuffers() : outer_(t_scan_buffers) { t_scan_buffers = this; }

// Frees what was allocated under this scope but not handed to scan_free, as happens when a longjmp
// leaves the encoder halfway.
ScanBuffers::~ScanBuffers() {
  for (void* block : held_) std::free(block);
  t_scan_buffers = outer_;
}

void* scan_malloc(size_t size) {
  void* block = std::malloc(size);
  if (block && t_scan_buffers) {
    try {
      // Recording the block can itself run out of memory, and a C++ exception must not travel
      // through libjpeg's C frames.
      t_scan_buffers->held_.push_back(block);
    } catch (...) {  // mozjpeg takes a null answer for a failed allocation
      std::free(block);
      return nullptr;
    }
  }
  return block;
}

void scan_free(void* block) {
  if (block && t_scan_buffers) {
    auto& held = t_scan_buffers->held_;
    // The order of held blocks does not matter, so the last one fills the gap. The entry must go
    // before the block is freed, or the scope's destructor would free it again.
    if (auto it = std::find(held.begin(), held.end(), block); it != held.end()) {
      *it = held.back();
      held.pop_back();
    }
  }
  std::free(block);
}

// Call this after the libjpeg object is created, since creation clears `progress`. The function
// pointed to is not copied and must outlive the work; with a null or empty one no monitor is set.
void watch_cancel(j_common_ptr cinfo, LibjpegTrap* trap, const std::function<bool()>* cancelled) {
  if (!cancelled || !*cancelled) return;
  trap->cancelled = cancelled;
  trap->progress.progress_monitor = cancel_monitor;
  cinfo->progress = &trap->progress;
}

// jpeg_std_error fills in all the callbacks, so the two replacements have to come after it.
// Clearing the code and text keeps an earlier failure from being reported again.
jpeg_error_mgr* install_trap(LibjpegTrap* trap) {
  jpeg_error_mgr* mgr = jpeg_std_error(&trap->mgr);
  mgr->error_exit = trap_error_exit;
  mgr->emit_message = ignore_message;
  trap->code = 0;
  trap->text[0] = '\0';
  return mgr;
}

long libjpeg_memory_limit() {
  // Four coefficients for each pixel of the largest picture, 8 bytes a pixel with 16-bit
  // coefficients, plus 64 MiB for everything else.
  constexpr uint64_t kLimit = kMaxImagePixels * 4 * sizeof(JCOEF) + (64u << 20);
  return static_cast<long>(kLimit);
}

std::string trap_message(const LibjpegTrap& trap) {
  return std::string("libjpeg: ") + (trap.text[0] ? trap.text : "unknown error");
}

namespace {

using D = FaultWords;
constexpr Fault kJpegDamaged = Fault::damaged;
constexpr Fault kJpegUnsupported = Fault::unsupported;

// libjpeg's errors a decoder meets (warnings never stop it), by msg_code.
constexpr FaultRow<int> kLibjpegFaults[] = {
    {JERR_NO_SOI, D{kJpegDamaged, "it does not begin as a JPEG file does"}},
    {JERR_INPUT_EMPTY, D{Fault::cut_short, "it holds no data"}},
    {JERR_INPUT_EOF, D{Fault::cut_short, ""}},
    {JERR_NO_QUANT_TABLE, D{kJpegDamaged, "a quantisation table is missing"}},
    {JERR_DQT_INDEX, D{kJpegDamaged, "a quantisation table has an invalid number"}},
    {JERR_MISMATCHED_QUANT_TABLE, D{kJpegDamaged, "a quantisation table changes between scans"}},
    {JERR_NO_HUFF_TABLE, D{kJpegDamaged, "a Huffman table is missing"}},
    {JERR_DHT_INDEX, D{kJpegDamaged, "a Huffman table has an invalid number"}},
    {JERR_BAD_HUFF_TABLE, D{kJpegDamaged, "a Huffman table is invalid"}},
    {JERR_HUFF_CLEN_OVERFLOW, D{kJpegDamaged, "a Huffman table is invalid"}},
    {JERR_HUFF_MISSING_CODE, D{kJpegDamaged, "a Huffman table is incomplete"}},
    {JERR_NO_ARITH_TABLE, D{kJpegDamaged, "an arithmetic-coding table is missing"}},
    {JERR_DAC_INDEX, D{kJpegDamaged, "an arithmetic-coding table is invalid"}},
    {JERR_DAC_VALUE, D{kJpegDamaged, "an arithmetic-coding table is invalid"}},
    {JERR_BAD_LENGTH, D{kJpegDamaged, "a marker's length is wrong"}},
    {JERR_UNKNOWN_MARKER, D{kJpegDamaged, "it holds an unknown marker"}},
    {JERR_SOI_DUPLICATE, D{kJpegDamaged, "it begins twice"}},
    {JERR_SOF_DUPLICATE, D{kJpegDamaged, "it has two frame headers"}},
    {JERR_SOS_NO_SOF, D{kJpegDamaged, "the picture data comes before the frame header"}},
    {JERR_SOF_NO_SOS, D{kJpegDamaged, "the picture data is missing"}},
    {JERR_NO_IMAGE, D{kJpegDamaged, "it holds no picture"}},
    {JERR_EOI_EXPECTED, D{kJpegDamaged, "it holds more scans than its coding allows"}},
    {JERR_BAD_COMPONENT_ID, D{kJpegDamaged, "a scan names a colour component the frame lacks"}},
    {JERR_BAD_SAMPLING, D{kJpegDamaged, "its sampling factors are invalid"}},
    {JERR_BAD_MCU_SIZE, D{kJpegDamaged, "its sampling factors are too large for an interleaved scan"}},
    {JERR_BAD_PROGRESSION, D{kJpegDamaged, "a progressive scan's parameters are invalid"}},
    {JERR_BAD_DCT_COEF, D{kJpegDamaged, "a coefficient is out of range"}},
    {JERR_EMPTY_IMAGE, D{kJpegUnsupported, "its height comes after the picture data"}},
    {JERR_SOF_UNSUPPORTED, D{kJpegUnsupported, "a lossless or hierarchical coding process"}},
    {JERR_ARITH_NOTIMPL, D{kJpegUnsupported, "arithmetic coding"}},
    {JERR_BAD_PRECISION, D{kJpegUnsupported, "samples of other than 8 bits"}},
    {JERR_COMPONENT_COUNT, D{kJpegUnsupported, "more colour components than the decoder takes"}},
    {JERR_CCIR601_NOTIMPL, D{kJpegUnsupported, "its sampling"}},
    {JERR_FRACT_SAMPLE_NOTIMPL, D{kJpegUnsupported, "its sampling"}},
    {JERR_CONVERSION_NOTIMPL, D{kJpegUnsupported, "its colour space"}},
    {JERR_NOTIMPL, D{kJpegUnsupported, ""}},
    {JERR_NOT_COMPILED, D{kJpegUnsupported, ""}},
    {JERR_IMAGE_TOO_BIG, D{Fault::too_large, "a side is over 65,500 pixels"}},
    {JERR_WIDTH_OVERFLOW, D{Fault::too_large, "it is too wide"}},
    {JERR_NO_BACKING_STORE, D{Fault::too_large, "it needs more memory than a picture may take"}},
    {JERR_OUT_OF_MEMORY, D{Fault::no_memory, ""}},
};

}  // namespace

FaultWords libjpeg_fault(int msg_code) {
  return fault_by_code(std::span<const FaultRow<int>>(kLibjpegFaults), msg_code);
}

// Cancellation is tested first because it is not a fault of the file and replaces the `code` the
// caller asked for.
CoreError libjpeg_read_failure(const LibjpegTrap& trap, ErrorCode code) {
  if (trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
  return decoder_fault(code, "JPEG", libjpeg_fault(trap.code), "libjpeg",
                       trap.text[0] ? trap.text : "unknown error");
}

// libjpeg accepts markers only between jpeg_start_compress and the first scanline; they are
// written in array order.
void write_markers(j_compress_ptr cinfo, const MarkerRef* markers, size_t count) {
  for (size_t i = 0; i < count; ++i)
    jpeg_write_marker(cinfo, markers[i].code, markers[i].data, markers[i].length);
}

// Joins the profile's APP2 chunks by sequence number, whatever their order in the file. The
// markers must have been saved by jpeg_save_markers before the header was read. On false the
// outputs stay null and 0; on true the caller owns `*icc` and releases it with free.
bool read_icc_profile(j_decompress_ptr cinfo, JOCTET** icc, unsigned* length) {
  constexpr unsigned kHeader = 14;  // "ICC_PROFILE\0", sequence number, chunk count
  *icc = nullptr;
  *length = 0;
  // Indexed by a sequence number of one byte, so 256 entries cover each value; entry 0 stays
  // unused.
  const jpeg_marker_struct* chunks[256] = {};
  unsigned count = 0;
  size_t total = 0;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    // Comparing 12 bytes takes in the terminating zero. The length test comes first, so the header
    // bytes read here and below exist.
    if (m->marker != JPEG_APP0 + 2 || m->data_length < kHeader ||
        std::memcmp(m->data, "ICC_PROFILE", 12) != 0)
      continue;
    const unsigned seq = m->data[12], of = m->data[13];
    if (count == 0) count = of;
    // The first chunk sets the count and the rest must agree. A zero, repeated or too high number
    // rejects the whole profile, not just that chunk.
    if (of == 0 || of != count || seq == 0 || seq > count || chunks[seq]) return false;
    chunks[seq] = m;
    total += m->data_length - kHeader;
  }
  if (count == 0 || total == 0) return false;
  // Catches gaps: chunks 1 and 3 of 3 pass the checks above, but entry 2 is empty.
  for (unsigned seq = 1; seq <= count; ++seq)
    if (!chunks[seq]) return false;
  auto* out = static_cast<JOCTET*>(std::malloc(total));
  if (!out) return false;
  size_t at = 0;
  for (unsigned seq = 1; seq <= count; ++seq) {
    std::memcpy(out + at, chunks[seq]->data + kHeader, chunks[seq]->data_length - kHeader);
    at += chunks[seq]->data_length - kHeader;
  }
  *icc = out;
  *length = static_cast<unsigned>(total);
  return true;
}

// `dest` must outlive the compression, and its `data` must be null or a malloc'ed block of
// `capacity` bytes, because growth uses realloc. The caller frees the block, after a failure too.
void use_growing_dest(j_compress_ptr cinfo, GrowingDest* dest) {
  dest->pub.init_destination = dest_init;
  dest->pub.empty_output_buffer = dest_grow;
  dest->pub.term_destination = dest_term;
  cinfo->dest = &dest->pub;
}

}  // namespace qm::imgsrc

// C linkage gives mozjpeg's C code plain names to call.
extern "C" void* qm_mozjpeg_scan_malloc(size_t size) { return qm::imgsrc::scan_malloc(size); }
extern "C" void qm_mozjpeg_scan_free(void* block) { qm::imgsrc::scan_free(block); }
// The pools' memory, here beside the scan buffers' so that every program linking libjpeg's
// users links the block cache too, whatever order a static link meets them in.
extern "C" void* qm_mozjpeg_pool_malloc(size_t size) { return qm::imgsrc::pool_malloc(size); }
extern "C" void qm_mozjpeg_pool_free(void* block) { qm::imgsrc::pool_free(block); }
