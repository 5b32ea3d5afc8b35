/*
 * Recompresses the strips or tiles of a TIFF without touching its samples. The chunks and the
 * directory are read separately, the directory is edited for the metadata policy and the new
 * compression, and both are joined again by write_tiff. The finished bytes are then read back and
 * compared with the chunks first read, so a mismatch gives none instead of a file.
 */
#include "engine/image/tiff/tiff_rewrite.h"

#include "base/size_caps.h"
#include "imagesource/tiff_chunks.h"
#include "imagesource/tiff_layout.h"

namespace qm {

namespace {

using namespace imgsrc;

// Caps the read of the source and the read of the result alike.
constexpr uint64_t kMaxChunkMemory = kMaxDecodeBytes;

// None, LZW, Deflate (both codes), PackBits, LZMA, Zstandard: data that decompresses exactly.
bool lossless_compression(uint16_t c) {
  return c == 1 || c == 5 || c == 8 || c == 32946 || c == 32773 || c == 34925 || c == 50000;
}

// Predictor 2 stores differences between neighbouring samples, which suits whole numbers of 8, 16
// or 32 bits. Palette (3) and YCbCr (6) pictures get 1, no prediction. So 8-bit RGB gives 2, while
// 32-bit floating point or 12-bit samples give 1.
uint16_t predictor_for(const TiffChunkLayout& l) {
  const bool integer = l.sample_format == 1 || l.sample_format == 2;
  const bool depth = l.bits == 8 || l.bits == 16 || l.bits == 32;
  return integer && depth && l.photometric != 3 && l.photometric != 6 ? 2 : 1;
}

}  // namespace

std::optional<std::string> rewrite_tiff(std::string_view source, uint16_t compression,
                                        MetadataPolicy policy, const TiffChunkHook& hook) {
  const auto header = imgsrc::tiff_header(source);
  if (!header) return std::nullopt;
  const bool big = header->big;
  const uint32_t first = header->first_ifd;
  auto chunks = read_tiff_chunks(source, kMaxChunkMemory);
  if (!chunks.ok() || !lossless_compression(chunks->layout.compression)) return std::nullopt;
  auto dir = read_tiff_directory(source, big, first, true);
  if (!dir.ok()) return std::nullopt;

  if (policy != MetadataPolicy::keep) dir->remove(kTiffTagGpsIfd);
  if (policy == MetadataPolicy::strip) {
    dir->remove(kTiffTagExifIfd);
    dir->remove(kTiffTagIptc);
    dir->remove(kTiffTagXmp);
  } else if (policy == MetadataPolicy::noLocation) {
    // A count equals the byte length only for one-byte types, so only those take the cut packet:
    // 1200 bytes left give a count of 1200. With a wider type the entry stays if the cut changed
    // nothing; a changed or vanished packet ends the rewrite.
    if (const TiffEntry* xmp = dir->find(kTiffTagXmp)) {
      ImageMetadata m;
      m.xmp = xmp->value;
      KeptMetadata cut = apply_metadata_policy(m, MetadataPolicy::noLocation, false);
      TiffEntry e = *xmp;
      if (cut.xmp && tiff_type_size(e.type) == 1) {
        e.value = std::move(*cut.xmp);
        e.count = static_cast<uint32_t>(e.value.size());
        dir->set(std::move(e));
      } else if (!cut.xmp || *cut.xmp != xmp->value) {
        return std::nullopt;
      }
    }
  }
  const uint16_t predictor = predictor_for(chunks->layout);
  dir->set(tiff_short_entry(259, {compression}, big));
  // The source's predictor must not outlive its compression. The tag is left out for 1, which is
  // its default.
  dir->remove(317);
  if (predictor != 1) dir->set(tiff_short_entry(317, {predictor}, big));

  // Hook and compressor get a copy, because the check at the end needs the samples as first read;
  // a sample changed by the hook therefore makes the rewrite return none.
  TiffChunks input = *chunks;
  if (hook) hook(input.data);
  auto compressed = compress_tiff_chunks(input, compression, predictor, big);
  if (!compressed.ok()) return std::nullopt;
  // libtiff hands a large single strip back in pieces: the rows per strip follow the chunks read.
  if (!chunks->layout.tiled) dir->set(tiff_long_entry(278, {chunks->layout.rows_per_strip}, big));
  // TIFF keeps the offsets and byte counts of tiles under 324 and 325, those of strips under 273
  // and 279.
  dir->offsets_tag = chunks->layout.tiled ? 324 : 273;
  dir->counts_tag = chunks->layout.tiled ? 325 : 279;
  dir->chunks = std::move(*compressed);
  auto written = write_tiff(*dir, big);
  if (!written.ok()) return std::nullopt;

  // The same samples at their stored depth, in the same layout.
  auto check = read_tiff_chunks(*written, kMaxChunkMemory);
  if (!check.ok()) return std::nullopt;
  // Compression is the one layout field allowed to differ from the source.
  TiffChunkLayout expected = chunks->layout;
  expected.compression = compression;
  if (!(check->layout == expected) || check->data != chunks->data) return std::nullopt;
  return std::move(*written);
}

}  // namespace qm
