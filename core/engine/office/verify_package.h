// The re-packed archive checked against the original entry by entry before it is handed back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/cancel_token.h"
#include "fs/zip/zip_reader.h"

namespace qm::office {

struct VerifySets {
  const std::set<size_t>& replaced;  // entries whose data the repack replaced
  const std::set<size_t>& media;     // entries under the format's media folders
  // Entries carried over raw because their data was never read (too large to inflate, or not
  // decompressible): compared by their raw bytes instead of being read.
  const std::set<size_t>& unread;
  bool leading_mimetype = false;  // epub and OpenDocument
  uint64_t inflate_cap = zip::kDefaultInflateCap;
  const CancelToken* cancel = nullptr;  // when set, the check ends between two entries
};

// The first difference as a short finding, or none when the archives agree; "stopped" when the
// token was set first.
std::optional<std::string> verify_office_package(std::string_view original, std::string_view repacked,
                                                 const VerifySets& sets);

}  // namespace qm::office
