// Text and JSON that arrive from outside: bytes that may not be UTF-8, and JSON read strictly
// with its nesting bounded (copying, merging or destroying a deeply nested value recurses).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"

namespace qm {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Most nested arrays and objects a request value may hold.
inline constexpr int kMaxJsonDepth = 64;

// Nesting depth of arrays and objects in JSON text (brackets inside strings do not count), without
// building a value; stops counting once `limit` is passed. Malformed text is left to the parser.
bool json_text_depth_within(std::string_view text, int limit);

// "invalid_args": the refusal of a value nested deeper than kMaxJsonDepth.
CoreError nested_too_deep_error();

// Parses the whole of `text` as one JSON value. Refused, besides malformed JSON: a member given
// twice in any object at any depth, a NUL byte anywhere (the JSON library would stop there and
// ignore what follows), a leading byte-order mark, anything but white space after the value, a
// number that does not fit a finite double, and arrays and objects nested deeper than
// `max_depth` (copying or printing a value recurses). Failures are "invalid_args".
Expected<nlohmann::json> parse_json_record(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace qm
