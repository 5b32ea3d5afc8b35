// Items built in memory for planning and naming tests.
#pragma once

#include <string>

#include "model/item.h"

namespace qm::test {

// A supported item at `path` of the given format, its kind the format's kind.
inline Item make_item(const std::string& path, FileFormat format, std::string id = "i0") {
  Item item;
  item.id = std::move(id);
  item.path = path;
  const auto slash = path.rfind('/');
  item.name = path.substr(slash + 1);
  item.dir = slash == 0 ? "/" : path.substr(0, slash);
  item.ext = extension_of(item.name);
  item.format = format;
  item.kind = format_kind(format);
  item.size = 1000;
  return item;
}

}  // namespace qm::test
