/*
 * Finds the largest pixel count among a ZIP package's pictures without decoding one. For each
 * record it checks the local header, reads a short head of the data, inflates it where needed and
 * asks read_header_size for the sides, reading a longer head if the short one is not enough. A
 * picture that stays unsized makes the whole answer nullopt, so a caller never gets a maximum that
 * silently leaves it out.
 */
#include "probe/package_pictures.h"

#include <algorithm>
#include <string>

#include "fs/zip/zip_format.h"
#include "imagesource/header_size.h"
#include "platform/deflate.h"

namespace qm {

namespace {

// The entry's first bytes of content: the stored bytes, or what inflates from them (a cut
// stream gives what came before the cut).
std::optional<std::string> content_head(const zip::ZipEntry& entry, std::string_view data_head) {
  if (entry.method == zip::kMethodStored) return std::string(data_head);
  if (entry.method != zip::kMethodDeflated) return std::nullopt;
  std::string out;
  (void)inflate_pieces(data_head, DeflateWrapper::raw, UINT64_MAX, [&](std::string_view piece) {
    // Keeps only what still fits: with 262000 characters held, a piece of 1000 adds 144, which
    // fills the limit and returns false.
    out.append(piece.substr(0, kPictureHeadLimit - out.size()));
    return out.size() < kPictureHeadLimit;
  });
  return out;
}

}  // namespace

EntryPicture entry_picture(const zip::ZipEntry& entry, std::string_view data_head) {
  if (entry.encrypted() || entry.is_directory()) return {};
  const auto head = content_head(entry, data_head);
  if (!head) return {EntryPicture::Kind::unsized, 0};
  const HeaderSize hs = read_header_size(*head);
  switch (hs.status) {
    case HeaderSizeStatus::found: {
      // Sides past any picture the engines take are held at 2^24, so no product overflows.
      constexpr std::uint64_t kSide = std::uint64_t{1} << 24;
      // The largest product is 2^24 * 2^24 = 2^48, well inside 64 bits.
      return {EntryPicture::Kind::sized,
              std::min(hs.size.width, kSide) * std::min(hs.size.height, kSide)};
    }
    case HeaderSizeStatus::need_more: return {EntryPicture::Kind::unsized, 0};
    case HeaderSizeStatus::unknown: break;
  }
  return {};
}

std::optional<std::uint64_t> largest_package_picture(const CheckedFile& file,
                                                     const std::vector<zip::ZipEntry>& records) {
  if (records.size() > kPackagePictureEntries) return std::nullopt;
  const std::uint64_t size = file.metadata().size;
  std::uint64_t largest = 0;
  std::string local(zip::kLocalFixed, '\0');
  for (const zip::ZipEntry& e : records) {
    if (e.encrypted() || e.is_directory() || e.uncompressed_size == 0) continue;
    // The offset is compared with the size first, so the subtraction cannot wrap.
    if (e.local_offset > size || size - e.local_offset < zip::kLocalFixed ||
        !file.read_exact_at(e.local_offset, local.data(), local.size()) ||
        zip::get32(local, 0) != zip::kLocalSig)
      return std::nullopt;
    // The name and extra lengths come from the local header, as they may differ from the central
    // record's.
    const std::uint64_t data_at =
        e.local_offset + zip::kLocalFixed + zip::get16(local, 26) + zip::get16(local, 28);
    if (data_at > size) return std::nullopt;
    const std::uint64_t stored = std::min(e.compressed_size, size - data_at);
    EntryPicture picture;
    for (const std::size_t look : {kPictureFirstLook, kPictureHeadLimit}) {
      std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(stored, look)), '\0');
      if (!file.read_exact_at(data_at, head.data(), head.size())) return std::nullopt;
      picture = entry_picture(e, head);
      // Looks again only if a longer head could help: not once the entry is judged or its stored
      // bytes are all read.
      if (picture.kind != EntryPicture::Kind::unsized || head.size() == stored) break;
    }
    if (picture.kind == EntryPicture::Kind::unsized) return std::nullopt;
    largest = std::max(largest, picture.pixels);
  }
  return largest;
}

}  // namespace qm
