// An item's wire record written straight as compact JSON text.
#pragma once

#include <string>

#include "model/item.h"

namespace qm {

// Appends item_to_json(item) as dump_json writes it, byte for byte, without building the JSON
// object: the members in key order, strings escaped as the dump escapes them.
void append_item_text(std::string& out, const Item& item);

}  // namespace qm
