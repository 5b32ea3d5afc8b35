/*
 * Walks both archives in step and returns at the first difference, trying what the entry records
 * tell (name, directory flag, checksum) before anything is inflated. An entry that was not
 * replaced must keep its checksum and still be readable, or keep its raw bytes if it is in the
 * unread set. A replaced picture must decode at its old size in its old format, and replaced sound
 * or film must keep its container. The sets hold entry indexes, which fit both archives because
 * count and order have to match.
 */
#include "engine/office/verify_package.h"

#include "base/lossy_utf8.h"
#include "engine/office/media_sniff.h"
#include "fs/zip/zip_format.h"
#include "imagesource/header_size.h"
#include "imagesource/image_source.h"

namespace qm::office {

namespace {

// The new picture decoded as `kind` (png, jpeg or webp): its width and height.
std::optional<PixelSize> decoded_size(std::string_view kind, std::string_view bytes) {
  ImageType type;
  if (kind == "png") type = ImageType::png;
  else if (kind == "jpeg") type = ImageType::jpeg;
  else if (kind == "webp") type = ImageType::webp;
  else return std::nullopt;
  auto source = open_image_source(std::string(bytes), type);
  if (!source.ok() || source->type() != type) return std::nullopt;
  auto frame = decode_frame(*source, source->primary_index());
  if (!frame.ok()) return std::nullopt;
  return PixelSize{frame->width, frame->height};
}

}  // namespace

std::optional<std::string> verify_office_package(std::string_view original,
                                                 std::string_view repacked,
                                                 const VerifySets& sets) {
  auto a = zip::ZipReader::open(original);
  if (!a.ok()) return a.error().message;
  auto b = zip::ZipReader::open(repacked);
  if (!b.ok()) return "the output does not open: " + b.error().message;
  if (a->size() != b->size())
    return std::to_string(a->size()) + " entries became " + std::to_string(b->size());

  for (size_t i = 0; i < a->size(); ++i) {
    if (sets.cancel && sets.cancel->is_cancelled()) return "stopped";
    const zip::ZipEntry& old_e = a->entry(i);
    const zip::ZipEntry& new_e = b->entry(i);
    const std::string name = lossy_utf8(old_e.name);
    if (old_e.name != new_e.name || old_e.is_directory() != new_e.is_directory())
      return "entry " + std::to_string(i) + " renamed (" + name + ")";
    const bool replaced = sets.replaced.count(i) != 0;
    // Replaced entries are expected to have a new checksum, so just the others are held to the old
    // one.
    if (!replaced && old_e.crc32 != new_e.crc32) return name + " changed";
    if (sets.leading_mimetype && i == 0 && old_e.name == "mimetype" &&
        new_e.method != zip::kMethodStored)
      return "mimetype is no longer stored";
    if (new_e.is_directory()) continue;

    if (sets.unread.count(i)) {
      // Never inflated: the bytes as stored must be the original's.
      if (a->raw_data(i) != b->raw_data(i) || old_e.method != new_e.method) return name + " changed";
      continue;
    }
    // Carried-over entries are inflated too, although their data is then dropped: a failed read is
    // a finding for them as well.
    auto new_data = b->read(i, sets.inflate_cap);
    if (!new_data.ok()) return name + ": " + new_data.error().message;
    if (!replaced) continue;
    auto old_data = a->read(i, sets.inflate_cap);
    if (!old_data.ok()) return name + ": " + old_data.error().message;

    const auto old_kind = sniff_image_kind(*old_data);
    // Both sides may be none, which counts as equal, so this also catches an unrecognised media
    // file that turned into a picture.
    if (sets.media.count(i) && old_kind != sniff_image_kind(*new_data))
      return name + " changed format";
    if (old_kind) {
      // The old size comes from the header alone, while the new picture is decoded in full, so
      // broken pixel data behind a good header is found. A kind that decoded_size does not handle
      // gives no size and is reported.
      const HeaderSize old_size = read_header_size(*old_data);
      const auto new_size = decoded_size(*old_kind, *new_data);
      if (old_size.status != HeaderSizeStatus::found || sniff_image_kind(*new_data) != old_kind ||
          !new_size || !(*new_size == old_size.size))
        return name + " no longer decodes at its size";
    } else if (const auto container = sniff_media_container(*old_data)) {
      if (sniff_media_container(*new_data) != container) return name + " changed container";
    }
  }
  return std::nullopt;
}

}  // namespace qm::office
