/*
 * Compresses pieces independently on several workers and joins them into one zlib stream. Each
 * worker borrows a compressor and buffers from a locked pool, has the caller's function fill a
 * piece, and leaves the coded bytes, Adler-32 and size in that piece's own slot, so finishing
 * order does not matter. A raw Deflate stream ends with a block marked final, so every piece but
 * the last is rewritten to continue into the next on a byte boundary. The calling thread then
 * concatenates the slots in order and combines the checksums.
 */
#include "engine/image/png/optimiser/pieced_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/image/png/optimiser/side_by_side.h"

namespace qm::pngopt {

namespace {

// Where a raw Deflate stream's last block begins and where the stream ends, in bits.
struct StreamEnds {
  uint64_t last_block = 0;
  uint64_t end = 0;
};

// zlib walks the stream block by block: at each boundary, the bits read so far.
std::optional<StreamEnds> stream_ends(const std::string& raw) {
  // Negative window bits select raw Deflate, without a zlib header or trailer; the inflated bytes
  // go to `sink` and are dropped, as only positions matter.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = uInt(raw.size());
  std::array<Bytef, 1 << 15> sink;
  StreamEnds ends;
  bool found = false;
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = uInt(sink.size());
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // total_in counts whole bytes taken, and the low three bits of data_type say how many bits of
    // the last one are unused: 10 bytes with 3 unused is bit 77.
    const uint64_t at = uint64_t(z.total_in) * 8 - uint64_t(z.data_type & 7);
    const bool boundary = (z.data_type & 128) != 0, in_last = (z.data_type & 64) != 0;
    // Overwritten at each boundary, so it ends as the start of the final block; with a single
    // block it stays 0.
    if (boundary && !in_last) ends.last_block = at;
    if (boundary && in_last) {
      ends.end = at;
      found = true;
      break;
    }
    if (rc == Z_STREAM_END || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  if (!found) return std::nullopt;
  return ends;
}

// The raw stream of one piece made to join the next one: its last block not final, then an
// empty stored block that ends on a byte.
bool make_joinable(std::string& raw) {
  const auto ends = stream_ends(raw);
  if (!ends || ends->end > uint64_t(raw.size()) * 8) return false;
  // The final flag is the first bit of a block's header, so clearing that one bit is enough;
  // Deflate fills bytes from the low bit up.
  raw[ends->last_block / 8] = char(uint8_t(raw[ends->last_block / 8]) & ~(1u << (ends->last_block % 8)));
  raw.resize((ends->end + 7) / 8);
  const unsigned used = unsigned(ends->end % 8);
  // The bits above the stream's end become the stored block's header, so they must be zero: with 5
  // used, the mask is 0x1F and the three left hold it.
  if (used) raw.back() = char(uint8_t(raw.back()) & ((1u << used) - 1));
  // The stored block's three header bits (all zero) fit in the last byte's padding, or take a
  // byte of their own.
  if (used == 0 || used > 5) raw.push_back('\0');
  // Length 0 and its complement, which a stored block carries after its header.
  raw.append("\x00\x00\xff\xff", 4);
  return true;
}

// One worker's compressor and buffers, kept from piece to piece.
struct PieceTools {
  libdeflate_compressor* compressor = nullptr;
  std::string bytes, out;
  explicit PieceTools(int level) : compressor(libdeflate_alloc_compressor(level)) {}
  ~PieceTools() { libdeflate_free_compressor(compressor); }
  PieceTools(const PieceTools&) = delete;
  PieceTools& operator=(const PieceTools&) = delete;
};

}  // namespace

PiecedZlib pieced_zlib(size_t pieces, const PieceMaker& make, int level, size_t threads,
                       const std::atomic<bool>* stop) {
  std::vector<std::string> coded(pieces);
  std::vector<uLong> adlers(pieces, 1);
  std::vector<uLong> sizes(pieces, 0);
  std::atomic<bool> stopped{false}, no_memory{false};
  std::mutex pool_lock;
  std::vector<std::unique_ptr<PieceTools>> pool;
  side_by_side(pieces, std::max<size_t>(1, threads), [&](size_t k) {
    if (stopped.load(std::memory_order_relaxed) || no_memory.load(std::memory_order_relaxed)) return;
    if (stop && stop->load(std::memory_order_acquire)) {
      stopped.store(true);
      return;
    }
    std::unique_ptr<PieceTools> tools;
    try {
      {
        const std::lock_guard<std::mutex> hold(pool_lock);
        if (!pool.empty()) {
          tools = std::move(pool.back());
          pool.pop_back();
        }
      }
      if (!tools) tools = std::make_unique<PieceTools>(level);
      if (!tools->compressor) {
        no_memory.store(true);
        return;
      }
      std::string& bytes = tools->bytes;
      // A pooled buffer may still hold an earlier piece, so `make` has to replace the contents,
      // not append.
      make(k, bytes);
      adlers[k] = adler32(1, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()));
      sizes[k] = uLong(bytes.size());
      std::string& out = tools->out;
      const size_t bound = libdeflate_deflate_compress_bound(tools->compressor, bytes.size());
      if (out.size() < bound) out.resize(bound);
      const size_t n = libdeflate_deflate_compress(tools->compressor, bytes.data(), bytes.size(), out.data(), bound);
      std::string piece(out, 0, n);
      if (n == 0 || (k + 1 < pieces && !make_joinable(piece))) no_memory.store(true);
      coded[k] = std::move(piece);
      const std::lock_guard<std::mutex> hold(pool_lock);
      pool.push_back(std::move(tools));
    } catch (const std::bad_alloc&) {
      no_memory.store(true);
    }
  });
  PiecedZlib answer;
  if (no_memory.load()) answer.result = PiecedResult::no_memory;
  else if (stopped.load()) answer.result = PiecedResult::stopped;
  if (answer.result != PiecedResult::ok) return answer;
  // Two header bytes and four of checksum.
  size_t total = 6;
  for (const std::string& c : coded) total += c.size();
  std::string& z = answer.zlib;
  z.reserve(total);
  z.append("\x78\xda", 2);
  uLong adler = 1;
  for (size_t k = 0; k < pieces; ++k) {
    z += coded[k];
    std::string().swap(coded[k]);
    // Combining needs the length of the second part, hence `sizes`; 1 is the Adler-32 of no bytes.
    adler = adler32_combine(adler, adlers[k], z_off_t(sizes[k]));
  }
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(char((adler >> shift) & 0xFF));
  return answer;
}

}  // namespace qm::pngopt
