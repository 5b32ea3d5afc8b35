// The "qm" picture scheme without GTK: address parsing, the mapping of a producer's outcome to
// a response, and the request task that runs on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmark/pictures.h"

namespace qm::app {

class AppState;
struct CoreHandle;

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

// The whole request: parse, "starting" without a core, run the producer, map the outcome.
PictureResponse picture_request_task(const CoreHandle* core, std::string_view path,
                                     std::optional<std::string_view> query);

// The threads that make pictures, at most: the four thumbnail slots and two for full pictures,
// previews and frames. Each thread that allocates keeps a malloc arena of its own, so a bound on
// threads is a bound on what the allocator holds.
inline constexpr std::size_t kPictureThreads = 6;

// Moves the request into its own task on the picture pool and returns at once; `respond` is
// called exactly once, from the task's thread (503 "starting" when the pool refuses the task).
using PictureResponder = std::function<void(PictureResponse)>;
void thumbs_scheme_handler(AppState& state, std::string path, std::optional<std::string> query,
                           PictureResponder respond);

}  // namespace qm::app
