// The ZIP reader: end records, ZIP64 fields, central records and local headers. Whatever opens
// must give entries inside the bytes, and reading each (with a small inflate cap) must not crash.
// The probe's way in (end records from the last bytes only, then the directory's records) reads
// the same input too, and each entry's data head is read as a picture's header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fs/zip/zip_name.h"
#include "fs/zip/zip_reader.h"
#include "probe/package_pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t skip = size > 64 ? size % 64 : 0;
  if (auto place = qm::zip::read_end_records(bytes.substr(skip), skip); place.ok()) {
    if (place->offset > size || place->size > size - place->offset) std::abort();
    const std::string_view dir = bytes.substr(place->offset, place->size);
    uint64_t at = 0;
    for (uint64_t i = 0; i < place->count; ++i)
      if (!qm::zip::read_central_record(dir, place->offset, at, i).ok()) break;
  }
  auto r = qm::zip::ZipReader::open(bytes);
  if (!r.ok()) return 0;
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& e = r->entry(i);
    if (e.data_offset > size || e.compressed_size > size - e.data_offset) std::abort();
    if (e.descriptor_size > size - e.data_offset - e.compressed_size) std::abort();
    (void)qm::zip::decode_entry_name(e.name);
    (void)r->find(e.name);
    (void)r->read(i, 1u << 20);
    (void)qm::entry_picture(e, bytes.substr(e.data_offset, e.compressed_size));
  }
  return 0;
}
