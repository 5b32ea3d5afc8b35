#include "engine/office/media_sniff.h"

#include <cstdint>
#include <utility>

#include "imagesource/signature.h"

namespace qm::office {

namespace {

bool starts(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

uint8_t at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// FF followed by a byte of E0 or more: an MPEG audio frame sync.
bool mpeg_sync(std::string_view b) { return b.size() >= 2 && at(b, 0) == 0xFF && at(b, 1) >= 0xE0; }

}  // namespace

std::optional<std::string_view> sniff_image_kind(std::string_view b) {
  using namespace std::string_view_literals;
  // The picture formats of the image-source layer by their signatures' first four bytes.
  static constexpr std::pair<ImageType, std::string_view> kPictures[] = {
      {ImageType::jpeg, "jpeg"}, {ImageType::png, "png"}, {ImageType::gif, "gif"},
      {ImageType::webp, "webp"}, {ImageType::tiff, "tiff"}};
  for (const auto& [type, kind] : kPictures)
    if (imgsrc::has_magic_lead(b, type, 4)) return kind;
  if (b.size() >= 45 && starts(b, "\x01\x00\x00\x00"sv) && b.substr(40, 4) == " EMF"sv)
    return "emf";
  if (starts(b, "\xD7\xCD\xC6\x9A"sv) || starts(b, "\x01\x00\x09\x00"sv)) return "wmf";
  if (starts(b, "<?xml"sv) || starts(b, "<svg"sv)) return "svg";
  return std::nullopt;
}

std::optional<std::string_view> sniff_media_container(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.size() > 7) {
    const auto box = b.substr(4, 4);
    if (box == "wide"sv || box == "mdat"sv || box == "moov"sv || box == "free"sv || box == "ftyp"sv)
      return "isobmff";
  }
  if (b.size() <= 3) {
    if (b.size() == 3 && starts(b, "ID3"sv)) return "mpeg-audio";
    return mpeg_sync(b) ? std::optional<std::string_view>("mpeg-audio") : std::nullopt;
  }
  if (starts(b, "RIFF"sv)) return "riff";
  if (starts(b, "ID3"sv)) return "mpeg-audio";
  if (mpeg_sync(b)) return "mpeg-audio";
  if (starts(b, "\x1A\x45\xDF\xA3"sv)) return "ebml";
  if (starts(b, "OggS"sv)) return "ogg";
  if (starts(b, "fLaC"sv)) return "flac";
  if (starts(b, "FORM"sv)) return "aiff";
  return std::nullopt;
}

}  // namespace qm::office
