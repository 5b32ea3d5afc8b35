/*
 * Turns the first directory of a TIFF file into separate metadata blocks. XMP, IPTC and ICC values
 * are copied straight from their tags. The remaining descriptive tags and the Exif and GPS
 * subdirectories are gathered into a new directory, which is written out as a standalone block in
 * the file's own byte order. An unreadable header or directory gives an empty result.
 */
#include "engine/image/metadata/tiff_metadata.h"

#include "imagesource/tiff_layout.h"

namespace qm {

using namespace imgsrc;

namespace {

// Tags that describe the picture's layout rather than the picture.
bool is_layout_tag(uint16_t tag) {
  return (tag >= 254 && tag <= 259) || tag == 262 || tag == 263 || tag == 266 || tag == 273 ||
         (tag >= 277 && tag <= 279) || tag == 284 || tag == 317 || tag == 320 || (tag >= 322 && tag <= 325) ||
         tag == 338 || tag == 339 || (tag >= 513 && tag <= 515) || (tag >= 529 && tag <= 532);
}

}  // namespace

TiffMetadata read_tiff_metadata(std::string_view file) {
  TiffMetadata out;
  const auto header = imgsrc::tiff_header(file);
  if (!header) return out;
  const bool big = header->big;
  const uint32_t first = header->first_ifd;
  auto dir = read_tiff_directory(file, big, first, false);
  if (!dir.ok()) return out;
  if (const TiffEntry* e = dir->find(kTiffTagXmp)) out.xmp = e->value;
  if (const TiffEntry* e = dir->find(kTiffTagIptc)) out.iptc = e->value;
  if (const TiffEntry* e = dir->find(kTiffTagIcc)) out.icc = e->value;
  TiffDirectory exif;
  for (const TiffEntry& e : dir->entries)
    if (!is_layout_tag(e.tag) && e.tag != kTiffTagXmp && e.tag != kTiffTagIptc && e.tag != kTiffTagIcc)
      exif.entries.push_back(e);
  for (const TiffSubDirectory& sub : dir->subs)
    if (sub.tag == kTiffTagExifIfd || sub.tag == kTiffTagGpsIfd) exif.subs.push_back(sub);
  // With nothing descriptive left, EXIF stays absent instead of becoming an empty block.
  if (exif.entries.empty() && exif.subs.empty()) return out;
  // If writing fails, only EXIF is lost, as the other blocks are already in `out`.
  if (auto block = write_tiff(exif, big); block.ok()) out.exif = std::move(*block);
  return out;
}

}  // namespace qm
