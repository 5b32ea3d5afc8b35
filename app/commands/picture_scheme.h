// The "qm" picture scheme's requests as the registered core answers them: the request task and
// its handler on the picture pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pictures/picture_request.h"

namespace qm::app {

class AppState;
struct CoreHandle;

// The whole request: parse, "starting" without a core, run the producer, map the outcome.
PictureResponse picture_request_task(const CoreHandle* core, std::string_view path,
                                     std::optional<std::string_view> query);

// Moves the request into its own task on the picture pool and returns at once; `respond` is
// called exactly once, from the task's thread (503 "starting" when the pool refuses the task).
using PictureResponder = std::function<void(PictureResponse)>;
void picture_scheme_handler(AppState& state, std::string path, std::optional<std::string> query,
                            PictureResponder respond);

}  // namespace qm::app
