// The HEIF item editor over untrusted bytes: both edits at a few orientations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/image/heic/heif_item_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto edit : {qm::HeifItemEdit::no_location, qm::HeifItemEdit::strip})
    for (std::uint16_t orientation : {1, 6})
      if (auto copy = qm::edit_heif_metadata_items(bytes, edit, orientation))
        (void)qm::edit_heif_metadata_items(*copy, edit, orientation);
  return 0;
}
