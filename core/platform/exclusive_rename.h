// Renaming that never replaces an existing destination.
#pragma once

namespace qm {

// Moves `from` to `to` unless something exists at `to`. 0 on success, else errno (EEXIST when
// the destination exists, EXDEV across file systems). File systems that cannot rename without
// replacing get a hard link followed by removal of the source (files only).
int rename_noreplace(const char* from, const char* to);

// The link-then-unlink fallback alone, for file systems without a no-replace rename.
int rename_noreplace_by_link(const char* from, const char* to);

}  // namespace qm
