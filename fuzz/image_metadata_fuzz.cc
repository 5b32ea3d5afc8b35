// The image metadata readers and editors over untrusted bytes: every container reader, the three
// policies on what they find, and the PNG chunk rewriting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/image/metadata/image_metadata.h"
#include "engine/image/metadata/png_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using qm::FileFormat;
  for (FileFormat f : {FileFormat::jpeg, FileFormat::png, FileFormat::webp, FileFormat::heic}) {
    const qm::ImageMetadata m = qm::read_image_metadata(f, bytes);
    for (auto policy : {qm::MetadataPolicy::keep, qm::MetadataPolicy::noLocation, qm::MetadataPolicy::strip})
      for (bool upright : {false, true}) (void)qm::apply_metadata_policy(m, policy, upright);
  }
  // The input as an EXIF block and as an XMP packet on their own.
  qm::ImageMetadata raw;
  raw.exif = std::string(bytes);
  raw.xmp = std::string(bytes);
  raw.orientation = 6;
  (void)qm::apply_metadata_policy(raw, qm::MetadataPolicy::noLocation, true);
  qm::KeptMetadata kept;
  kept.icc = "profile";
  kept.xmp = "<x/>";
  (void)qm::rewrite_png_chunks(bytes, kept, false);
  (void)qm::carry_png_metadata(bytes, bytes);
  return 0;
}
