/*
 * Turns a path into an Item that holds the file's format, kind, size and details, or the reason it
 * is refused. Both probe_file and the scan workers go through probe_path, which opens the file
 * once, names its format from the content and then calls the prober for that kind. Content it
 * cannot name, under a media extension, is left to ffprobe. An Item whose id comes back empty was
 * cut by a cancel and is no result, so callers must test for that first.
 */
#include "probe/probe.h"

#include "fs/checked_file.h"
#include "imagesource/image_source.h"
#include "imagesource/signature.h"
#include "model/marker.h"
#include "probe/document_probe.h"
#include "probe/image_probe.h"
#include "base/time_format.h"
#include "base/lossy_utf8.h"

namespace qm {
namespace {

struct ImageOnlyRow {
  std::string_view ext;
  ImageType type;
};
constexpr ImageOnlyRow kImageOnlyRows[] = {
    {"icns", ImageType::icns},     {"ico", ImageType::ico},       {"tga", ImageType::tga},
    {"jp2", ImageType::jpeg2000},  {"j2k", ImageType::jpeg2000},  {"jpf", ImageType::jpeg2000},
    {"jpx", ImageType::jpeg2000},
};

// The comparison is exact, so the extension must come in lower case and without its dot to match.
const ImageOnlyRow* image_only_row(std::string_view ext) {
  for (const ImageOnlyRow& r : kImageOnlyRows)
    if (r.ext == ext) return &r;
  return nullptr;
}

// Name and parent folder the way a path library splits them: trailing slashes are ignored, a
// final ".." has no name, the root has neither.
void split_path(std::string_view p, std::string& name, std::string& dir) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/a/b//c/" gives the name "c" and the folder "/a/b"; "/c" gives the folder "/"; a bare "c"
  // gives no folder.
  name.clear();
  dir.clear();
  if (p.empty() || p == "/") return;
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last != ".." && last != ".") name = std::string(last);
  if (slash == std::string_view::npos) return;
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  dir = parent.empty() ? "/" : std::string(parent);
}

// Runs ffprobe and maps its failure: a run cut by `cancel` -> the id cleared, "engine_missing"
// -> engineMissing, a timeout -> probeFailed, anything else -> `other`.
std::optional<MediaProbe> run_media_probe(Item& item, const ToolContext& ctx,
                                          std::string_view path, UnsupportedReason other,
                                          const CancelToken& cancel,
                                          std::chrono::milliseconds timeout,
                                          MediaProbeChild* media) {
  bool timed_out = false;
  auto probe = probe_media_item(ctx, path, cancel, timeout, &timed_out, media);
  if (probe) return std::move(probe).value();
  // The cancel is asked first: a run it cut also ends in an error, which would otherwise be stored
  // as a fault of the file.
  if (cancel.is_cancelled())
    item.id.clear();
  else if (probe.error().code == ErrorCode::engine_missing)
    item.refuse(UnsupportedReason::engineMissing);
  else if (timed_out)
    item.refuse(UnsupportedReason::probeFailed);
  else
    item.refuse(other);
  return std::nullopt;
}

}  // namespace

bool is_image_only_extension(std::string_view ext) { return image_only_row(ext) != nullptr; }

bool image_only_magic_matches(std::string_view h, std::string_view ext) {
  const ImageOnlyRow* row = image_only_row(ext);
  if (!row) return false;
  // TGA has no signature: its header must at least be there.
  if (row->type == ImageType::tga) return h.size() >= 18;
  return imgsrc::has_magic(h, row->type);
}

bool probe_image_only(const AllowedRoots& roots, std::string_view path, std::string_view ext) {
  // The extension is tested before the open, so other files are not touched.
  if (!image_only_row(ext)) return false;
  const auto file = CheckedFile::open(roots, path);
  return file.ok() && probe_image_only(*file, ext);
}

bool probe_image_only(const CheckedFile& file, std::string_view ext) {
  const ImageOnlyRow* row = image_only_row(ext);
  if (!row) return false;
  auto bytes = file.read_head(kImageOnlyReadLimit);
  if (!bytes) return false;
  const auto source = image_source_from_bytes(std::move(bytes).value(), row->type);
  // The type found in the bytes must be the one the extension names, so another image type under
  // the name "x.ico" fails here.
  if (!source || source->type_identifier() != image_type_identifier(row->type)) return false;
  const auto props = image_source_pixel_size(*source, pick_primary_frame(*source));
  return props && props->width != 0 && props->height != 0;
}

// Judges a file by its streams when its content gave no format. The extension's row names the
// format if it has one; otherwise the presence of video picks between otherVideo and otherAudio.
Item probe_by_extension(Item item, const ToolContext& ctx, std::string_view path,
                        std::optional<FileFormat> row_format, const CancelToken& cancel,
                        std::chrono::milliseconds media_timeout, MediaProbeChild* media) {
  const auto probe = run_media_probe(item, ctx, path, UnsupportedReason::unknownFormat, cancel,
                                     media_timeout, media);
  if (!probe) return item;
  const bool v = probe->has_video;
  const bool a = probe->has_audio;
  // A missing score counts as confident; only a stated score below the minimum refuses the file.
  const bool confident = !probe->probe_score || *probe->probe_score >= kMinProbeScore;
  if (!probe->usable || !(v || a) || !confident) {
    item.refuse(UnsupportedReason::unknownFormat);
    return item;
  }
  const FileFormat g = row_format ? *row_format : (v ? FileFormat::otherVideo : FileFormat::otherAudio);
  // An audio name needs an audio stream, so a file with video alone under such a name is refused.
  if (is_audio_format(g) && !a) {
    item.refuse(UnsupportedReason::unknownFormat);
    return item;
  }
  item.format = g;
  item.info = probe->info;
  // An audio format stays audio even beside a video stream, such as cover art. A video format with
  // sound alone becomes audio.
  item.kind = is_audio_format(g) || (a && !v) ? FileKind::audio : FileKind::video;
  return item;
}

namespace {

// probe_file, with `folder` (when given) the checked folder the path's file lies right inside.
Item probe_path(const AllowedRoots& roots, const ToolContext& ctx, std::string_view id,
                std::string_view path, const CancelToken& cancel,
                std::chrono::milliseconds media_timeout, MediaProbeChild* media,
                const CheckedFolder* folder) {
  Item item;
  item.id = std::string(id);
  item.path = lossy_utf8(path);
  split_path(item.path, item.name, item.dir);
  item.ext = extension_of(item.name);
  // A lossy name must never be used to move the user's file.
  if (item.path != path) {
    item.refuse(UnsupportedReason::readFailed);
    return item;
  }

  // One checked handle serves every read below: the path is resolved and checked once, or its
  // file opened by name inside its already checked folder.
  std::optional<CheckedFile> quick;
  // The quick way is taken only when the folder's path equals the item's own. If it yields no
  // file, the full open below runs, and its error is the one reported.
  if (folder && item.dir == folder->path()) quick = CheckedFile::open_in(*folder, item.name, path);
  auto file = quick ? Expected<CheckedFile>(std::move(*quick)) : CheckedFile::open(roots, path);
  if (!file) {
    item.refuse(file.error().code == ErrorCode::access_denied ? UnsupportedReason::accessDenied
                                                     : UnsupportedReason::readFailed);
    return item;
  }
  // These come from the open handle, so they describe the very file read below. They are set
  // before the refusals that follow, so a refused folder or empty file still shows its size and
  // time.
  item.identity = file->identity();
  const FileStat& meta = file->metadata();
  item.modified_at = unix_ms(meta.modified.seconds, meta.modified.nanoseconds);
  item.size = meta.size;
  if (meta.type == FileType::kDirectory) {
    item.refuse(UnsupportedReason::unknownFormat);
    return item;
  }
  if (item.size == 0) {
    item.refuse(UnsupportedReason::emptyFile);
    return item;
  }

  auto head_read = file->read_head(kProbeHeadLimit);
  if (!head_read) {
    item.refuse(UnsupportedReason::readFailed);
    return item;
  }
  const std::string& head = *head_read;

  std::optional<FileFormat> sniffed = sniff_format(head, item.ext);
  // Each later test runs only while the format is still unknown: the head's signature, then a ZIP
  // document, then an OLE document, then an image known by its extension.
  FileFormat f = sniffed ? *sniffed : sniff_zip_document(*file, head);
  bool encrypted_ole = false;
  if (f == FileFormat::unknown) {
    if (const auto ole = sniff_ole_document(*file, head, item.ext, item.size)) {
      f = *ole;
      item.info.encrypted = true;
      // Remembered so that the switch below does not run probe_office, which would have to read
      // inside the encrypted document.
      encrypted_ole = true;
    }
  }
  // Ordered by cost: the name, then the bytes already read, and only then a larger read and the
  // image source.
  if (f == FileFormat::unknown && is_image_only_extension(item.ext) &&
      image_only_magic_matches(head, item.ext) && probe_image_only(*file, item.ext))
    f = FileFormat::otherImage;
  item.format = f;
  item.kind = format_kind(f);

  // Read before any prober runs, so items refused further down carry their marker too.
  item.marker = read_done_marker(*file).marker;

  if (f == FileFormat::unknown) {
    // Text under a media name (a TypeScript ".ts", a note named ".mp3") is no container: no
    // ffprobe run for it.
    if (media_extension_row(item.ext) && head_is_text(head)) {
      item.refuse(UnsupportedReason::unknownFormat);
      return item;
    }
    if (const auto row = media_extension_row(item.ext))
      return probe_by_extension(std::move(item), ctx, path, row->format, cancel, media_timeout,
                                media);
  }

  switch (item.kind) {
    case FileKind::video:
    case FileKind::audio: {
      const auto probe = run_media_probe(item, ctx, path, UnsupportedReason::probeFailed, cancel,
                                         media_timeout, media);
      // run_media_probe has already refused the item or cleared its id, so it goes back as it is.
      if (!probe) break;
      // A video container may hold sound alone, such as an MP4 with one audio track. Its kind
      // changes to audio while its format stays.
      if (item.kind == FileKind::video && !probe->has_video && probe->has_audio)
        item.kind = FileKind::audio;
      item.info = probe->info;
      if (!probe->has_video && !probe->has_audio) item.refuse(UnsupportedReason::probeFailed);
      break;
    }
    case FileKind::image:
      item.info = probe_image(*file, f, head);
      // Refused now rather than by the decoder once the job runs.
      if (beyond_decoder(f, item.info)) item.refuse(UnsupportedReason::tooLarge);
      break;
    case FileKind::document:
      if (f == FileFormat::pdf) {
        item.info = probe_pdf(*file, item.size, &cancel);
        // Clears the id as run_media_probe does, so details from a cut read are not taken for a
        // result.
        if (cancel.is_cancelled()) item.id.clear();
      } else if (!encrypted_ole)
        probe_office(*file, item.info);
      break;
    case FileKind::other:
      item.refuse(UnsupportedReason::unknownFormat);
      break;
  }
  return item;
}

}  // namespace

Item probe_file(const AllowedRoots& roots, const ToolContext& ctx, std::string_view id,
                std::string_view path, const CancelToken& cancel,
                std::chrono::milliseconds media_timeout, MediaProbeChild* media) {
  return probe_path(roots, ctx, id, path, cancel, media_timeout, media, nullptr);
}

// Probes tasks until none are left or the cancel is set. Several workers may share the same tasks,
// items and counter: each index is handed out once, so each item has one writer. The vectors must
// not be resized meanwhile, and `done`, when given, needs a flag for every task. A task's id must
// not be empty, because an empty id in the result ends the worker as a cut.
void scan_probe_worker(const std::vector<ProbeTask>& tasks, std::atomic<std::size_t>& next,
                       std::vector<Item>& items, const AllowedRoots& roots, const ToolContext& ctx,
                       const CancelToken& cancel, std::chrono::milliseconds media_timeout,
                       std::atomic<bool>* done) {
  // Owned by this worker and passed to each of its probes, so workers do not share one.
  MediaProbeChild media(ctx);
  // The folder of the last walked file: a walk's files come folder by folder.
  std::string folder_path;
  std::optional<CheckedFolder> folder;
  while (!cancel.is_cancelled()) {
    // Relaxed order is enough here: the counter only has to give out different numbers and
    // publishes no other data.
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= tasks.size() || i >= items.size()) return;
    const ProbeTask& task = tasks[i];
    Item& item = items[i];
    const CheckedFolder* in = nullptr;
    if (task.rel_path) {
      const auto slash = task.path.rfind('/');
      // "/a.png" has its slash at 0, where a plain cut would leave an empty folder instead of "/".
      const std::string_view dir =
          slash == 0 ? std::string_view("/") : std::string_view(task.path).substr(0, slash);
      if (slash != std::string::npos && dir != folder_path) {
        // The path is stored even if the open fails, so a folder that cannot be opened is not
        // tried again for each of its files. They go through the full open instead.
        folder_path.assign(dir);
        auto opened = CheckedFolder::open(roots, folder_path);
        folder.reset();
        if (opened) folder.emplace(std::move(opened).value());
      }
      if (folder) in = &*folder;
    }
    item = probe_path(roots, ctx, task.id, task.path, cancel, media_timeout, &media, in);
    const bool cut = item.id.empty();
    if (!cut) {
      // The task's scan fields are added after the probe, since the assignment above replaces the
      // whole item.
      if (task.root_id) item.root_id = task.root_id;
      if (task.rel_path) item.rel_path = task.rel_path;
    }
    // The release store comes after the last write to the item, so a reader that loads true with
    // acquire sees it complete. A cut item is flagged too, so the reader must check its id; tasks
    // not taken before a cancel keep their flag unset.
    if (done) done[i].store(true, std::memory_order_release);
    if (cut) return;
  }
}

}  // namespace qm
