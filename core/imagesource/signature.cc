/*
 * Recognises image formats from their leading bytes through one constant table indexed by
 * ImageType. The has_ queries fetch a row with format_signature and test the bytes against one of
 * its lists. Signatures meant for a format's own reader sit in a separate list, so has_magic does
 * not look at them. For ftyp-based containers the brand is read from the bytes and compared with a
 * list the caller passes in.
 */
#include "imagesource/signature.h"

#include <algorithm>
#include <array>

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

namespace {

using namespace std::string_view_literals;
using T = ImageType;

constexpr Magic kJpeg[] = {{"\xFF\xD8\xFF"sv}};
constexpr Magic kPng[] = {{"\x89PNG\r\n\x1A\n"sv}};
constexpr Magic kGif[] = {{"GIF87a"sv}, {"GIF89a"sv}};
constexpr Magic kWebp[] = {{"RIFF"sv, 8, "WEBP"sv}};
// The sv suffix keeps the embedded NULs; a plain literal turned into a string_view would end at
// the first one.
constexpr Magic kTiff[] = {{"II*\0"sv}, {"MM\0*"sv}};  // little-, then big-endian (exif.cc)
constexpr Magic kBigTiff[] = {{"II+\0"sv}, {"MM\0+"sv}};  // 64-bit offsets
constexpr Magic kBmp[] = {{"BM"sv}};
constexpr Magic kJxl[] = {{"\xFF\x0A"sv}, {"\x00\x00\x00\x0CJXL \r\n\x87\n"sv}};  // codestream, box
constexpr Magic kRaw[] = {{"FUJIFILMCCD-RAW"sv}, {"IIRO"sv}, {"IIU\0"sv}};  // RAF, ORF, RW2
// Shares its first four bytes with little-endian TIFF, so it stays in raw's reader-only list:
// has_magic answers true for tiff on such a file, not for raw.
constexpr Magic kCr2[] = {{"II*\0"sv, 8, "CR\x02"sv}};  // a TIFF header, "CR", major version 2
constexpr Magic kPsd[] = {{"8BPS"sv}};
constexpr Magic kIco[] = {{"\0\0\1\0"sv}};  // reserved 0, type 1
constexpr Magic kCur[] = {{"\0\0\2\0"sv}};  // reserved 0, type 2
constexpr Magic kIcns[] = {{"icns"sv}};
constexpr Magic kJpeg2000[] = {{"\x00\x00\x00\x0CjP  \r\n\x87\n"sv}, {"\xFF\x4F\xFF\x51"sv}};

constexpr std::string_view kAvifBrands[] = {"avif", "avis"};
constexpr std::string_view kHeicBrands[] = {"mif1", "msf1", "heic", "heix",
                                            "heim", "heis", "hevc", "hevx"};
constexpr std::string_view kJxlBrands[] = {"jxl "};
constexpr std::string_view kRawBrands[] = {"crx "};  // Canon CR3

// Rows must follow the order of ImageType, because format_signature uses the enum value as the
// index.
constexpr std::array kSignatures = {
    FormatSignature{T::jpeg, kJpeg, {}, {}, {}},
    FormatSignature{T::png, kPng, {}, {}, {}},
    FormatSignature{T::gif, kGif, {}, {}, {}},
    FormatSignature{T::webp, kWebp, {}, {}, {}},
    FormatSignature{T::avif, {}, {}, {}, kAvifBrands},
    FormatSignature{T::heic, {}, {}, kHeicBrands, {}},
    FormatSignature{T::tiff, kTiff, kBigTiff, {}, {}},
    FormatSignature{T::bmp, kBmp, {}, {}, {}},
    FormatSignature{T::jxl, kJxl, {}, kJxlBrands, {}},
    FormatSignature{T::raw, kRaw, kCr2, kRawBrands, {}},
    FormatSignature{T::psd, kPsd, {}, {}, {}},
    FormatSignature{T::ico, kIco, {}, {}, {}},
    FormatSignature{T::cur, kCur, {}, {}, {}},
    FormatSignature{T::icns, kIcns, {}, {}, {}},
    FormatSignature{T::tga, {}, {}, {}, {}},  // no signature: its reader checks the header
    FormatSignature{T::jpeg2000, kJpeg2000, {}, {}, {}},
};

constexpr bool in_type_order() {
  for (std::size_t i = 0; i < kSignatures.size(); ++i)
    if (static_cast<std::size_t>(kSignatures[i].type) != i) return false;
  return true;
}
static_assert(in_type_order());
// in_type_order sees only the rows present, so a missing last row is caught here. Appending a type
// after jpeg2000 means changing this line too.
static_assert(kSignatures.size() == static_cast<std::size_t>(T::jpeg2000) + 1);

bool any_matches(std::span<const Magic> magic, std::string_view bytes) {
  return std::any_of(magic.begin(), magic.end(), [&](const Magic& m) { return m.matches(bytes); });
}

}  // namespace

bool Magic::matches(std::string_view bytes) const {
  if (!bytes.starts_with(lead)) return false;
  if (tag.empty()) return true;
  // Size is compared before subtracting, so a short input cannot wrap the unsigned difference.
  // WebP needs "RIFF" at 0 and "WEBP" at 8, hence at least 12 bytes.
  return bytes.size() >= tag_at && bytes.size() - tag_at >= tag.size() &&
         bytes.substr(tag_at, tag.size()) == tag;
}

std::span<const FormatSignature> format_signatures() { return kSignatures; }

const FormatSignature& format_signature(ImageType type) {
  return kSignatures[static_cast<std::size_t>(type)];
}

// False for avif, heic and tga whatever the bytes, as their rows have no magic.
bool has_magic(std::string_view bytes, ImageType type) {
  return any_matches(format_signature(type).magic, bytes);
}

bool has_magic_lead(std::string_view bytes, ImageType type, std::size_t lead_bytes) {
  const auto& magic = format_signature(type).magic;
  // Takes each Magic by value, so shortening the lead changes a copy and not the table. A tag,
  // where there is one, must still match in full.
  return std::any_of(magic.begin(), magic.end(), [&](Magic m) {
    m.lead = m.lead.substr(0, lead_bytes);
    return m.matches(bytes);
  });
}

bool has_reader_only_magic(std::string_view bytes, ImageType type) {
  return any_matches(format_signature(type).reader_only, bytes);
}

bool brand_in(std::string_view brand, std::span<const std::string_view> brands) {
  return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

// The returned view points into `bytes` and is valid no longer than that buffer.
std::optional<std::string_view> ftyp_major_brand(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return std::nullopt;
  return bytes.substr(8, 4);
}

bool ftyp_has_any_brand(std::string_view bytes, std::span<const std::string_view> brands) {
  const auto major = ftyp_major_brand(bytes);
  if (!major) return false;
  if (brand_in(*major, brands)) return true;
  const ByteReader r(bytes);
  const uint64_t box_end = std::clamp<uint64_t>(*r.be32(0), 16, r.size());
  // Compatible brands start at 16, after size, type, major brand and minor version; a 24-byte box
  // has two, at 16 and 20.
  for (uint64_t off = 16; off + 4 <= box_end; off += 4)
    if (brand_in(*r.bytes(off, 4), brands)) return true;
  return false;
}

}  // namespace qm::imgsrc
