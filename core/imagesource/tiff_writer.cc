// TIFF from plain samples: libtiff compresses the strips (LZW, horizontal predictor) and our own
// layout writes the directory, so the EXIF and GPS directories of a ready-made EXIF block are
// carried as they are.
#include <algorithm>
#include <cstring>

#include "imagesource/image_writer.h"
#include "imagesource/tiff_chunks.h"
#include "imagesource/tiff_layout.h"

namespace qm {

namespace {

using namespace imgsrc;

// Rewrites a helper's error so the message carries one prefix: "tiff: bad strip" becomes "libtiff:
// bad strip". The code always becomes engine_failed and only the message text of `e` is kept.
CoreError tiff_error(const CoreError& e) {
  std::string_view m = e.message;
  if (m.starts_with("tiff: ")) m.remove_prefix(6);
  return core_error(ErrorCode::engine_failed, "libtiff: " + std::string(m));
}

// IFD0 tags of an EXIF block that describe its own layout, or that the writer sets itself.
bool is_layout_tag(uint16_t tag) {
  // A tag that passes this test is copied from the EXIF block into the new file. Strip offsets
  // (273) or thumbnail offsets (513) from the block would point at bytes that mean something else
  // here, so they must stay on this list.
  return (tag >= 254 && tag <= 259) || tag == 262 || tag == 263 || tag == 266 || tag == 273 || tag == 274 ||
         (tag >= 277 && tag <= 279) || tag == 284 || tag == 317 || tag == 320 || (tag >= 322 && tag <= 325) ||
         tag == 338 || tag == 339 || (tag >= 513 && tag <= 515) || (tag >= 529 && tag <= 532) ||
         tag == kTiffTagIcc || tag == kTiffTagXmp || tag == kTiffTagIptc;
}

}  // namespace

Expected<std::string> encode_tiff_samples(const DecodedFrame& frame, uint16_t orientation,
                                          const WriterMetadata& metadata) {
  const size_t samples = size_t{frame.width} * frame.height * 4;
  // The copy loop indexes the samples without further checks, so their count must match exactly. A
  // zero width would also make `row_bytes` zero and break the division that sizes the strips.
  if (frame.width == 0 || frame.height == 0 ||
      (frame.sixteen_bit ? frame.pixels16.size() : frame.pixels8.size()) != samples)
    return core_error(ErrorCode::engine_failed, "libtiff: the samples do not match the size");
  const bool alpha = frame_has_alpha(frame);
  // Alpha wins over grey: a grey picture with transparency is stored as four channels, RGB plus
  // alpha.
  const bool grey = !alpha && frame.grey;
  const uint16_t channels = alpha ? 4 : grey ? 1 : 3;
  const uint16_t bits = frame.sixteen_bit ? 16 : 8;
  const size_t bytes_per_sample = bits / 8;

  // The EXIF block's byte order becomes the file's, so its values are copied unchanged.
  TiffDirectory from_exif;
  // Little-endian unless the EXIF block says otherwise.
  bool big = false;
  if (const auto header = metadata.exif ? tiff_header(*metadata.exif) : std::nullopt) {
    big = header->big;
    // A block that cannot be read is no error: `from_exif` stays empty and the picture is written
    // without it.
    auto read = read_tiff_directory(*metadata.exif, big, header->first_ifd, false);
    if (read.ok()) from_exif = std::move(*read);
  }

  TiffChunks chunks;
  TiffChunkLayout& l = chunks.layout;
  l.width = frame.width;
  l.height = frame.height;
  l.bits = bits;
  l.samples = channels;
  l.photometric = grey ? 1 : 2;
  if (alpha) l.extra_samples = {2};  // unassociated alpha
  const size_t row_bytes = size_t{frame.width} * channels * bytes_per_sample;
  // Strips hold about 64 KiB before compression. 8-bit RGB 1000 pixels wide has rows of 3000
  // bytes, so 65536 / 3000 gives 21 rows. The lower bound of 1 matters for rows over 64 KiB, where
  // a result of 0 would keep the loop below from advancing.
  l.rows_per_strip = static_cast<uint32_t>(std::clamp<size_t>(65536 / row_bytes, 1, frame.height));
  for (uint32_t y0 = 0; y0 < frame.height; y0 += l.rows_per_strip) {
    // The last strip may be shorter: 50 rows at 21 per strip split into 21, 21 and 8.
    const uint32_t rows = std::min(l.rows_per_strip, frame.height - y0);
    std::string strip(row_bytes * rows, '\0');
    size_t o = 0;
    for (uint32_t y = y0; y < y0 + rows; ++y)
      for (uint32_t x = 0; x < frame.width; ++x) {
        // The frame has four samples per pixel whatever is written, so a grey picture takes just
        // the first and an opaque one skips the fourth.
        const size_t in = (size_t{y} * frame.width + x) * 4;
        for (uint16_t c = 0; c < channels; ++c) {
          if (frame.sixteen_bit) {
            const uint16_t v = frame.pixels16[in + c];
            std::memcpy(strip.data() + o, &v, 2);  // the machine's order, as libtiff expects
            o += 2;
          } else {
            strip[o++] = static_cast<char>(frame.pixels8[in + c]);
          }
        }
      }
    chunks.data.push_back(std::move(strip));
  }
  // 5 is LZW and 2 the horizontal predictor; tags 259 and 317 below must state the same values or
  // readers will decode the strips wrongly.
  auto compressed = compress_tiff_chunks(chunks, 5, 2, big);
  if (!compressed.ok()) return tiff_error(compressed.error());

  TiffDirectory ifd;
  for (TiffEntry& e : from_exif.entries)
    if (!is_layout_tag(e.tag)) ifd.entries.push_back(std::move(e));
  // Other subdirectories of the block are dropped.
  for (TiffSubDirectory& sub : from_exif.subs)
    if (sub.tag == kTiffTagExifIfd || sub.tag == kTiffTagGpsIfd) ifd.subs.push_back(std::move(sub));
  ifd.set(tiff_long_entry(256, {frame.width}, big));
  ifd.set(tiff_long_entry(257, {frame.height}, big));
  // One value per channel: 8-bit RGB gives 8, 8, 8.
  ifd.set(tiff_short_entry(258, std::vector<uint16_t>(channels, bits), big));
  ifd.set(tiff_short_entry(259, {5}, big));
  ifd.set(tiff_short_entry(262, {l.photometric}, big));
  ifd.set(tiff_short_entry(274, {static_cast<uint16_t>(orientation >= 1 && orientation <= 8 ? orientation : 1)}, big));
  ifd.set(tiff_short_entry(277, {channels}, big));
  ifd.set(tiff_long_entry(278, {l.rows_per_strip}, big));
  ifd.set(tiff_short_entry(284, {1}, big));
  ifd.set(tiff_short_entry(317, {2}, big));
  if (alpha) ifd.set(tiff_short_entry(338, {2}, big));
  // A profile for another colour space would misdescribe the samples, so a grey picture drops an
  // RGB profile. The signatures are four characters long, hence the space in "RGB ".
  if (metadata.icc && icc_colour_space(*metadata.icc) == (grey ? "GRAY" : "RGB "))
    ifd.set(tiff_bytes_entry(kTiffTagIcc, 7, *metadata.icc));
  if (metadata.xmp && !metadata.xmp->empty()) ifd.set(tiff_bytes_entry(kTiffTagXmp, 1, *metadata.xmp));
  if (metadata.iptc && !metadata.iptc->empty()) ifd.set(tiff_bytes_entry(kTiffTagIptc, 7, *metadata.iptc));
  // Strip offsets and byte counts are named by tag here, not set as entries like the rest; the
  // strips themselves go along in `chunks`.
  ifd.offsets_tag = 273;
  ifd.counts_tag = 279;
  ifd.chunks = std::move(*compressed);
  auto written = write_tiff(ifd, big);
  if (!written.ok()) return tiff_error(written.error());
  return std::move(*written);
}

}  // namespace qm
