// The file probe: one path to one Item — names, size and date, the format from the content, the
// done-marker, and the media facts from the probe of its kind. Never fails: every problem ends
// as an unsupported Item with its reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/allowed_roots.h"
#include "model/item.h"
#include "probe/magic.h"
#include "probe/media_probe.h"
#include "tools/tool_context.h"

namespace qm {

// The image-decoder-only check reads at most this much of the file.
inline constexpr std::size_t kImageOnlyReadLimit = 16777216;  // 16 MiB
// ffprobe must be at least this sure of a file known only by its extension.
inline constexpr std::uint32_t kMinProbeScore = 25;

// `timeout` bounds each ffprobe run (tests shorten it); `cancel` kills it. A probe cut by
// `cancel` returns an item with an empty id: nothing was learnt and nothing is to be added.
// With `media`, media files are probed through it (the same item either way).
Item probe_file(const AllowedRoots& roots, const ToolContext& ctx, std::string_view id,
                std::string_view path, const CancelToken& cancel,
                std::chrono::milliseconds media_timeout = kMediaProbeTimeout,
                MediaProbeChild* media = nullptr);

// A file with no recognised content whose extension has a media-table row: ffprobe decides.
// `row_format` is the row's format, or nullopt for an open row.
Item probe_by_extension(Item item, const ToolContext& ctx, std::string_view path,
                        std::optional<FileFormat> row_format, const CancelToken& cancel,
                        std::chrono::milliseconds media_timeout = kMediaProbeTimeout,
                        MediaProbeChild* media = nullptr);

// Picture types only the image-source layer's own readers take (ICNS, ICO, TGA, JPEG 2000).
bool is_image_only_extension(std::string_view ext);
bool image_only_magic_matches(std::string_view head, std::string_view ext);
// Reads up to 16 MiB, opens an image source whose type identifier matches the extension's row
// and whose primary frame has a non-zero size.
bool probe_image_only(const CheckedFile& file, std::string_view ext);
bool probe_image_only(const AllowedRoots& roots, std::string_view path, std::string_view ext);

// One file for the probe threads of itemsAdd.
struct ProbeTask {
  std::string path;
  std::string id;
  std::optional<std::string> root_id;
  std::optional<std::string> rel_path;
};

// The body of one probe thread: takes task indexes from `next` until they run out or `cancel` is
// set, and puts the item of task i at items[i]; `items` holds one slot per task, so the threads
// share no lock. The slots of tasks not started, or whose probe the token cut, keep an empty id.
// With `done` (one flag per task), done[i] is set (release) once slot i is final, so another
// thread may take the slot's item after reading the flag (acquire). Media files go through one
// media probe child of the thread's own (MediaProbeChild), started at the first of them.
void scan_probe_worker(const std::vector<ProbeTask>& tasks, std::atomic<std::size_t>& next,
                       std::vector<Item>& items, const AllowedRoots& roots, const ToolContext& ctx,
                       const CancelToken& cancel,
                       std::chrono::milliseconds media_timeout = kMediaProbeTimeout,
                       std::atomic<bool>* done = nullptr);

}  // namespace qm
