/*
 * Compresses and inflates Deflate data through two libraries. Whole buffers of known size go
 * through libdeflate, which needs all input and output room at once; zlib serves the work done in
 * pieces, through a 64 KiB buffer on the stack. The capped inflate is built on the piecewise one
 * and collects what that hands over. Failures come back as a status, false or an empty optional,
 * while deflate_best throws.
 */
#include "platform/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace qm {

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

std::optional<std::string> deflate_compress(std::string_view bytes, int level,
                                            DeflateWrapper wrapper) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
  if (!c) return std::nullopt;
  const bool zlib = wrapper == DeflateWrapper::zlib;
  // The bound's buffer is left unwritten: only the pages the stream fills take memory, and the
  // answer is a copy of its own size.
  const size_t bound = zlib ? libdeflate_zlib_compress_bound(c.get(), bytes.size())
                            : libdeflate_deflate_compress_bound(c.get(), bytes.size());
  // The nothrow form turns a refused allocation into an empty result, as for the compressor.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[bound]);
  if (!buffer) return std::nullopt;
  const size_t n =
      zlib ? libdeflate_zlib_compress(c.get(), bytes.data(), bytes.size(), buffer.get(), bound)
           : libdeflate_deflate_compress(c.get(), bytes.data(), bytes.size(), buffer.get(), bound);
  if (n == 0) return std::nullopt;  // never: the bound always suffices
  return std::string(buffer.get(), n);
}

std::string deflate_best(std::string_view bytes, DeflateWrapper wrapper) {
  auto out = deflate_compress(bytes, 9, wrapper);
  if (!out) throw std::bad_alloc();
  return std::move(*out);
}

DeflateSizer::DeflateSizer(int level) : compressor_(libdeflate_alloc_compressor(level)) {}

DeflateSizer::~DeflateSizer() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

std::size_t DeflateSizer::raw_size(std::string_view bytes) {
  if (!compressor_) return 0;
  // The vector keeps its capacity between calls, so once the largest buffer has been seen no
  // further allocation is needed. The compressor and this scratch space are both written on each
  // call, so two threads must not share one sizer.
  scratch_.resize(libdeflate_deflate_compress_bound(compressor_, bytes.size()));
  return libdeflate_deflate_compress(compressor_, bytes.data(), bytes.size(), scratch_.data(),
                                     scratch_.size());
}

PipedInflate inflate_pieces(std::string_view stream, DeflateWrapper wrapper, uint64_t cap,
                            const std::function<bool(std::string_view)>& take) {
  // Zeroed fields make zlib use its default allocator, and avail_in at 0 makes the first pass of
  // the loop feed input.
  z_stream z{};
  // Negative window bits mean raw Deflate without header or checksum; positive ones expect the
  // zlib header and check the Adler-32 at the end. A failed set-up is also reported as corrupt.
  if (inflateInit2(&z, wrapper == DeflateWrapper::raw ? -MAX_WBITS : MAX_WBITS) != Z_OK)
    return PipedInflate::corrupt;
  char buf[65536];
  uint64_t length = 0;
  int rc = Z_OK;
  // zlib counts in 32 bits; feed long inputs in pieces.
  size_t fed = 0;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < stream.size()) {
      const size_t piece = std::min<size_t>(stream.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    // length never exceeds cap, so the subtraction cannot wrap. The test comes before take: with a
    // cap of 100,000, a first piece of 65,536 is handed over, and a second of 40,000 exceeds the
    // 34,464 left and is withheld.
    if (got > cap - length) {
      inflateEnd(&z);
      return PipedInflate::over_cap;
    }
    length += got;
    if (got > 0 && !take(std::string_view(buf, got))) {
      inflateEnd(&z);
      return PipedInflate::stopped;
    }
    // Room for more output, or more input still to feed, is all it needed.
    if (rc == Z_BUF_ERROR && (got > 0 || (z.avail_in == 0 && fed < stream.size()))) rc = Z_OK;
  }
  inflateEnd(&z);
  // A truncated stream ends here too: with no input left and no output made, Z_BUF_ERROR stands
  // and leaves the loop.
  return rc == Z_STREAM_END ? PipedInflate::ok : PipedInflate::corrupt;
}

Inflated zlib_inflate_capped(std::string_view stream, uint64_t cap) {
  std::string out;
  const PipedInflate status = zlib_inflate_pieces(stream, cap, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  Inflated result;
  if (status == PipedInflate::over_cap) result.status = Inflated::Status::over_cap;
  // Output gathered before a failure is dropped with `out`. The status is still the default
  // corrupt unless the cap was passed; stopped cannot occur, as the lambda always returns true.
  if (status != PipedInflate::ok) return result;
  result.status = Inflated::Status::ok;
  result.bytes = std::move(out);
  return result;
}

ZlibStreamDeflater::ZlibStreamDeflater() : z_(std::make_unique<z_stream>()) {
  // ok_ also records ownership: while it is true the zlib state is live and must be released once
  // with deflateEnd. Each place that releases it early clears the flag, so the destructor does not
  // do it again.
  ok_ = deflateInit(z_.get(), 9) == Z_OK;
}

ZlibStreamDeflater::~ZlibStreamDeflater() {
  if (ok_) deflateEnd(z_.get());
}

// The loop behind add and finish: feeds the piece, appends what zlib puts out, and goes on until
// the piece is taken or, under Z_FINISH, the stream has ended.
bool ZlibStreamDeflater::run(std::string_view piece, int flush) {
  if (!ok_) return false;
  char buf[65536];
  size_t fed = 0;
  for (;;) {
    if (z_->avail_in == 0 && fed < piece.size()) {
      const size_t n = std::min<size_t>(piece.size() - fed, 1u << 30);
      z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data() + fed));
      z_->avail_in = static_cast<uInt>(n);
      fed += n;
    }
    // True once the whole piece has been handed to zlib, so `flush` goes with its final part only.
    // An empty piece is last at once, which is how finish gets straight to Z_FINISH.
    const bool last = fed == piece.size();
    z_->next_out = reinterpret_cast<Bytef*>(buf);
    z_->avail_out = sizeof buf;
    const int rc = deflate(z_.get(), last ? flush : Z_NO_FLUSH);
    out_.append(buf, sizeof buf - z_->avail_out);
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR only says that no progress was possible, as with an empty piece, and is no
    // failure. Any other code frees the state, and later calls return false.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(z_.get());
      ok_ = false;
      return false;
    }
    // All input taken and, short of the end, no output held back.
    if (last && z_->avail_in == 0 && z_->avail_out != 0 && flush == Z_NO_FLUSH) return true;
  }
}

bool ZlibStreamDeflater::add(std::string_view piece) { return run(piece, Z_NO_FLUSH); }

std::optional<std::string> ZlibStreamDeflater::finish() {
  if (!run({}, Z_FINISH)) return std::nullopt;
  deflateEnd(z_.get());
  // The stream is closed for good: a further add or finish fails. The output has moved to the
  // caller, so bytes() no longer holds it.
  ok_ = false;
  return std::move(out_);
}

Inflated inflate_exact(std::string_view stream, DeflateWrapper wrapper, uint64_t size) {
  Inflated result;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) {
    result.status = Inflated::Status::no_memory;
    return result;
  }
  std::string out;
  try {
    out.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    result.status = Inflated::Status::no_memory;
    return result;
  } catch (const std::length_error&) {
    // A size beyond what a string can ever hold raises length_error instead of bad_alloc; both
    // mean the buffer cannot be had.
    result.status = Inflated::Status::no_memory;
    return result;
  }
  // Passing &actual lets libdeflate succeed on a stream that ends early and report its length.
  // With a null pointer it would return a short-output error, which would be taken for corrupt
  // below.
  size_t actual = 0;
  const auto r =
      wrapper == DeflateWrapper::zlib
          ? libdeflate_zlib_decompress(d.get(), stream.data(), stream.size(), out.data(),
                                       out.size(), &actual)
          : libdeflate_deflate_decompress(d.get(), stream.data(), stream.size(), out.data(),
                                          out.size(), &actual);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
    result.status = Inflated::Status::wrong_size;
    return result;
  }
  if (r != LIBDEFLATE_SUCCESS) return result;  // corrupt
  // The stream was sound but shorter: 80 bytes where 100 were asked for.
  if (actual != size) {
    result.status = Inflated::Status::wrong_size;
    return result;
  }
  result.status = Inflated::Status::ok;
  result.bytes = std::move(out);
  return result;
}

uint32_t crc32_of(std::string_view bytes) {
  // 0 is the CRC's starting value, and so the result for an empty buffer.
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

uint32_t adler32_of(std::string_view bytes) {
  // Adler-32 starts from 1, not 0; an empty buffer gives 1.
  return libdeflate_adler32(1, bytes.data(), bytes.size());
}

}  // namespace qm
