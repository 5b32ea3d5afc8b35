// A picture decoder's refusal said about the file in plain words, with the library's own text
// kept after it as the detail: "The JPEG file is damaged: a quantisation table is missing
// (libjpeg: Bogus DQT index 15)". The glue of each library holds one table of rows that word its
// failures, keyed by the library's code where it gives one, else by a piece of its text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::imgsrc {

// What the sentence says of the file.
enum class Fault : std::uint8_t {
  damaged,      // "The {format} file is damaged"
  cut_short,    // "The {format} file is cut short"
  unsupported,  // "The {format} file uses a feature that cannot be read"
  too_large,    // "The {format} picture is too large to process"
  no_memory,    // "There was not enough memory to read the {format} file"
  unreadable,   // "The {format} file could not be read": a failure no row words
};

struct FaultWords {
  Fault fault = Fault::unreadable;
  std::string_view what;  // what is wrong, after a colon; empty: the sentence alone
};

template <class Key>
struct FaultRow {
  Key key;
  FaultWords words;
};

// The words of the first row whose key equals `key`; unreadable without one.
template <class Key>
FaultWords fault_by_code(std::span<const FaultRow<Key>> rows, const Key& key) {
  for (const FaultRow<Key>& row : rows)
    if (row.key == key) return row.words;
  return {};
}

// The words of the first row whose key occurs in `text` (case as written); unreadable without
// one. For libraries that give text alone.
FaultWords fault_by_text(std::span<const FaultRow<std::string_view>> rows, std::string_view text);

// "{sentence} ({library}: {text})", the sentence about a `format` file ("JPEG", "PNG"), the text
// without its trailing line break. An empty text leaves the parenthesis out.
std::string fault_message(std::string_view format, const FaultWords& words,
                          std::string_view library, std::string_view text);

// `code` with fault_message's text.
CoreError decoder_fault(ErrorCode code, std::string_view format, const FaultWords& words,
                        std::string_view library, std::string_view text);

}  // namespace qm::imgsrc
