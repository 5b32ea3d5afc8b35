// The strict JSON record reader and the records read from files: whatever the reader accepts
// must read back the same from its own compact text, and the manifest and journal readers must
// only ever answer a value or a coded error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.h"
#include "jobs/backup_manifest.h"
#include "jobs/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = qm::parse_json_record(text); value.ok()) {
    const std::string again = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Invalid UTF-8 inside strings is replaced on output, so only clean texts must round-trip.
    if (again.find("\xEF\xBF\xBD") == std::string::npos) {
      auto back = qm::parse_json_record(again);
      if (!back.ok() || *back != *value) std::abort();
    }
  }
  if (auto m = qm::decode_manifest(text); m.ok()) {
    auto back = qm::decode_manifest(qm::encode_manifest(*m));
    if (!back.ok() || back->entries.size() != m->entries.size()) std::abort();
  }
  (void)qm::decode_journal_body(text);
  return 0;
}
