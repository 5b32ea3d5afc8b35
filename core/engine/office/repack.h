// The archive work of the office engine: every entry of an Office Open XML, OpenDocument or EPUB
// package written into a new archive in its smallest form, with its pictures re-encoded by the
// image engine and its sounds and films by the media engines, then checked against the original.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel_token.h"
#include "engine/image/image_codecs.h"
#include "engine/office/embedded_media.h"
#include "fs/zip/zip_reader.h"
#include "jobs/job_context.h"
#include "model/item.h"
#include "model/quality_goal.h"
#include "model/recipe.h"
#include "model/stop.h"

namespace qm::office {

struct RepackDone {
  std::string bytes;
  std::optional<double> lowest_score;  // among the replaced pictures; none when none was
};
using RepackOutcome = StopOr<RepackDone>;

struct RepackSettings {
  double smart_target = mode_targets(QualityKind::embedded_image).smart;
  double smaller_target = mode_targets(QualityKind::embedded_image).smaller;
  // A compressed entry declaring more uncompressed bytes is never inflated: it is copied raw.
  uint64_t inflate_cap = zip::kDefaultInflateCap;
  const ImageCodecs* codecs = nullptr;  // null: the built-in drivers
  SteadyClock clock;                    // empty: the steady clock; paces a picture's reports
};

// The media folders of a format, matched as name prefixes.
std::vector<std::string_view> media_folders(FileFormat format);
// epub, odt, ods, odp.
bool has_leading_mimetype(FileFormat format);

RepackOutcome repack_office(std::string_view bytes, FileFormat format, const Quality& quality,
                            const CancelToken& cancel, JobProgress& progress,
                            const NestedJobContext& nested, const RepackSettings& settings);

}  // namespace qm::office
