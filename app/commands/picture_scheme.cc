/*
 * Answers picture requests on their own pool, so slow pictures do not occupy the threads that
 * commands use.
 */
#include "commands/picture_scheme.h"

#include <memory>

#include "commands/commands.h"
#include "lib/blocking_pool.h"

namespace qm::app {

PictureResponse picture_request_task(const CoreHandle* core, std::string_view path,
                                     std::optional<std::string_view> query) {
  auto address = parse_picture_address(path, query);
  // Checked before the core, so a malformed address gets 404 even while the core is missing.
  if (!address) return text_response(404, "not found");
  if (!core || !core->picture) return text_response(503, "starting");
  return picture_response(core->picture(*address));
}

void picture_scheme_handler(AppState& state, std::string path, std::optional<std::string> query,
                            PictureResponder respond) {
  auto shared = std::make_shared<PictureResponder>(std::move(respond));
  const bool queued = state.picture_pool().submit(
      [&state, path = std::move(path), query = std::move(query), shared](std::uint64_t) {
        // Looked up when the task runs, so a request queued before the core was registered can
        // still be served.
        std::shared_ptr<CoreHandle> core = state.core();
        std::optional<std::string_view> q;
        // The view points into the string the task owns, which outlives the request.
        if (query) q = *query;
        (*shared)(picture_request_task(core.get(), path, q));
      });
  if (!queued) (*shared)(text_response(503, "starting"));
}

}  // namespace qm::app
