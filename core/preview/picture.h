// What every picture producer answers: encoded bytes with their MIME type. A picture without
// bytes is a real value (a failure remembered for its key).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace qm {

struct Picture {
  std::shared_ptr<const std::string> bytes;  // shared between caches and responses; null: none
  std::string mime;                          // "image/jpeg", "image/png", ...

  bool has_bytes() const { return bytes && !bytes->empty(); }
};

inline Picture make_picture(std::string bytes, std::string mime) {
  return Picture{std::make_shared<const std::string>(std::move(bytes)), std::move(mime)};
}

// A picture, no picture (none), or an error.
using PictureOutcome = Expected<std::optional<Picture>>;

}  // namespace qm
