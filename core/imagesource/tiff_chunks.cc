/*
 * Decodes the strips or tiles of a TIFF through libtiff and, in a separate step, recompresses such
 * chunks with another method. The layout filled in while reading supplies the tags for the second
 * step, so chunk sizes and numbering stay the same. Compression writes a temporary TIFF in memory,
 * closes it, opens it again and lifts out the raw chunk bytes. The libtiff handles live only
 * inside the functions, and the results are copies that do not depend on them.
 */
#include "imagesource/tiff_chunks.h"

#include "imagesource/tiff_memory.h"

namespace qm::imgsrc {

namespace {

// Passes the text on as given, whereas libtiff_failure first matches it against a table of known
// messages.
CoreError tiff_failure(std::string_view what) {
  return core_error(ErrorCode::unsupported, "tiff: " + std::string(what));
}

}  // namespace

// `max_memory` works twice: as the cap on a single libtiff allocation and as the bound on all
// decoded chunks together.
Expected<TiffChunks> read_tiff_chunks(std::string_view file, uint64_t max_memory) {
  auto h = open_tiff_memory(file, max_memory);
  if (!h) return tiff_failure("out of memory");
  // A handle without a `tif` means libtiff refused the file, and its message is in `error`; a null
  // handle means the open options could not be allocated.
  if (!h->tif) return libtiff_failure(ErrorCode::unsupported, h->error);
  TIFF* tif = h->tif.get();
  TiffChunks out;
  TiffChunkLayout& l = out.layout;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height))
    return tiff_failure("no image size");
  // The defaulted getters fill in the TIFF default when a tag is absent, so a file without
  // BitsPerSample gets 1, not the 8 of the struct.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  // Photometric has no default in TIFF, so its absence is an error.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) return tiff_failure("no photometric tag");
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  // The array belongs to libtiff, so it is copied before the handle goes away.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra)
    l.extra_samples.assign(extra, extra + extra_count);
  if (l.photometric == PHOTOMETRIC_YCBCR)
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &l.ycbcr_sub[0], &l.ycbcr_sub[1]);
  l.tiled = TIFFIsTiled(tif) != 0;
  tmsize_t chunk_size = 0;
  uint32_t count = 0;
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tile_length);
    chunk_size = TIFFTileSize(tif);
    count = TIFFNumberOfTiles(tif);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.rows_per_strip);
    chunk_size = TIFFStripSize(tif);
    count = TIFFNumberOfStrips(tif);
  }
  if (chunk_size <= 0 || count == 0) return tiff_failure("no image data");
  // Dividing avoids an overflowing product. With a limit of 1,000,000 and 300 chunks the quotient
  // is 3333, so 4096-byte chunks are refused (1,228,800 in all).
  if (static_cast<uint64_t>(chunk_size) > max_memory / count) return tiff_failure("the image data is too large");
  out.data.reserve(count);
  std::string buffer(static_cast<size_t>(chunk_size), '\0');
  for (uint32_t i = 0; i < count; ++i) {
    const tmsize_t n = l.tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), chunk_size)
                               : TIFFReadEncodedStrip(tif, i, buffer.data(), chunk_size);
    if (n < 0) return libtiff_failure(ErrorCode::unsupported, h->error);
    // Only the `n` decoded bytes are kept, as the last strip may be short: 100 rows at 32 per
    // strip leave 4 for it.
    out.data.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

Expected<std::vector<std::string>> compress_tiff_chunks(const TiffChunks& chunks, uint16_t compression,
                                                        uint16_t predictor, bool big_endian) {
  const TiffChunkLayout& l = chunks.layout;
  std::string temp;
  {
    // The handle writes into `temp`, which must outlive it. The inner block ends the handle before
    // `temp` is opened for reading.
    auto h = create_tiff_memory(temp, big_endian);
    if (!h) return tiff_failure("out of memory");
    if (!h->tif) return tiff_failure(h->error);
    TIFF* tif = h->tif.get();
    // A palette's colour map does not change how the indices compress.
    const uint16_t photometric = l.photometric == PHOTOMETRIC_PALETTE ? PHOTOMETRIC_MINISBLACK : l.photometric;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar) && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.sample_format) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // Predictor and Deflate level are tags of the codec, so libtiff accepts them only after the
    // compression has been set. Predictor 1 is the default and needs no tag.
    if (ok && predictor != 1) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
    if (ok && compression == COMPRESSION_ADOBE_DEFLATE) ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
    // The sample count must already be set, because libtiff checks the number of extra samples
    // against it.
    if (ok && !l.extra_samples.empty())
      ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(l.extra_samples.size()),
                        l.extra_samples.data());
    if (ok && l.photometric == PHOTOMETRIC_YCBCR)
      ok = TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, l.ycbcr_sub[0], l.ycbcr_sub[1]);
    if (ok && l.tiled)
      ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile_width) && TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile_length);
    else if (ok)
      ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    if (!ok) return tiff_failure(h->error);
    // The position in `data` is the strip or tile number, the same numbering read_tiff_chunks
    // used.
    for (size_t i = 0; i < chunks.data.size(); ++i) {
      auto* data = const_cast<char*>(chunks.data[i].data());
      const auto size = static_cast<tmsize_t>(chunks.data[i].size());
      const tmsize_t n = l.tiled ? TIFFWriteEncodedTile(tif, static_cast<uint32_t>(i), data, size)
                                 : TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(i), data, size);
      if (n < 0) return libtiff_failure(ErrorCode::unsupported, h->error);
    }
    // Flushing here lets a failed write be reported, as closing a TIFF returns no status.
    if (!TIFFFlush(tif)) return tiff_failure(h->error);
  }
  auto h = open_tiff_memory(temp, 0);
  if (!h) return tiff_failure("out of memory");
  if (!h->tif) return tiff_failure(h->error);
  TIFF* tif = h->tif.get();
  std::vector<std::string> out;
  out.reserve(chunks.data.size());
  for (uint32_t i = 0; i < chunks.data.size(); ++i) {
    int error = 0;
    const uint64_t size = TIFFGetStrileByteCountWithErr(tif, i, &error);
    // The size test bounds the allocation below: no chunk can be larger than the whole temporary
    // file.
    if (error || size > temp.size()) return tiff_failure("lost a compressed chunk");
    std::string chunk(static_cast<size_t>(size), '\0');
    // The raw calls return the stored bytes without decompressing them.
    const tmsize_t n = l.tiled ? TIFFReadRawTile(tif, i, chunk.data(), static_cast<tmsize_t>(size))
                               : TIFFReadRawStrip(tif, i, chunk.data(), static_cast<tmsize_t>(size));
    if (n < 0 || static_cast<uint64_t>(n) != size) return tiff_failure(h->error);
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace qm::imgsrc
