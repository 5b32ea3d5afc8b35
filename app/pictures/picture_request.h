// The "qm" picture scheme without GTK: address parsing and the mapping of a producer's outcome
// to a response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmark/pictures.h"

namespace qm::app {

struct PictureAddress {
  enum class Kind { thumb, preview, full, frame };
  Kind kind = Kind::thumb;
  std::string id;    // item id, or the preview key
  std::string side;  // "original" or "output" (full, frame)
  std::uint64_t t = 0;  // milliseconds (frame)
};

struct PictureResponse {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> body;
  bool cacheable = false;  // "Cache-Control: private, max-age=31536000, immutable"
};

inline constexpr std::string_view kPictureCacheControl = "private, max-age=31536000, immutable";

// 1 to 32 characters: an ASCII letter, then ASCII letters or digits.
bool is_item_id(std::string_view id);
// "original" or "output".
std::optional<std::string> parse_side(std::string_view side);
// The first "&"-separated piece that begins with "t=", holding 1 to 12 ASCII digits.
std::optional<std::uint64_t> parse_time_query(std::optional<std::string_view> query);
// The address of a request path and query; none when malformed.
std::optional<PictureAddress> parse_picture_address(std::string_view path,
                                                    std::optional<std::string_view> query);

PictureResponse text_response(int status, std::string text);
PictureResponse picture_response(const PictureOutcome& outcome);

// The threads that make pictures, at most: the four thumbnail slots and two for full pictures,
// previews and frames. Each thread that allocates keeps a malloc arena of its own, so a bound on
// threads is a bound on what the allocator holds.
inline constexpr std::size_t kPictureThreads = 6;

}  // namespace qm::app
