// File operations built from several guarded steps: whole-file atomic writes, moves that never
// overwrite (copying across file systems), file dates, folder flushes, and the taken test of
// output placement. Each confines its paths to the allowed folders and acts on the canonical
// paths. Stateless; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/allowed_roots.h"
#include "fs/guarded_calls.h"
#include "platform/file_times.h"
#include "base/error.h"

namespace qm {

// replace_file_atomic on the canonical `path` after the allowed-folder check: a hidden sibling
// ".{name}.tmp-{xxxx}", flushed, renamed over `path`, the folder flushed. On failure the sibling is
// removed and the old file is untouched; the error is "io" naming `path` as passed.
Status write_file_atomic(const AllowedRoots& roots, std::string_view path, std::string_view bytes);

// Keeps a record of a temporary file while it exists, so that a later start can remove it when
// the process dies in between (the journal of temporary files implements it).
class TempRecorder {
 public:
  virtual ~TempRecorder() = default;
  virtual Status record(const fs::path& tmp) = 0;
  virtual void forget(const fs::path& tmp) = 0;
};

// Moves without ever replacing: EEXIST (nothing moved) when the destination exists. Across file
// systems the file is copied to a hidden temporary ".{name}.quillmark-{xxxx}.tmp" beside the
// destination (recorded in `temps` while it exists), given the source's permission bits and
// modification time, flushed, renamed to the destination without replacing, and only then the
// source is removed; if that removal fails, the error is returned and both files exist. A kill
// at any moment leaves the destination absent or whole.
MoveResult move_file(const AllowedRoots& roots, std::string_view from, std::string_view to,
                     TempRecorder* temps = nullptr);

// Sets the file's modification time (the access time is left alone). Linux cannot set a creation
// time, so `created` is accepted and ignored.
Status copy_file_dates(const AllowedRoots& roots, std::string_view path,
                       std::optional<FileTime> modified, std::optional<FileTime> created);

// Flushes the folder's entries to the disk; every failure is ignored.
void sync_folder(const AllowedRoots& roots, std::string_view folder);

// What output placement knows when it asks whether a candidate name is taken.
struct TakenContext {
  fs::path reserved;               // the item's original path: always taken
  std::vector<std::string> tried;  // texts of candidates found occupied earlier (path_text form)
  SharedRoots roots;
};

// Taken when the candidate is the reserved path, is one of the tried texts, or something exists
// there (a dangling link too); also taken when the existence test fails (e.g. outside the
// allowed folders).
bool name_taken(const TakenContext& context, const fs::path& candidate);

}  // namespace qm
