// The "/preview/{key}" producer: a stored trial encode, or the original it stands for, as a
// picture the web view can show.
#pragma once

#include <string_view>

#include "fs/allowed_roots.h"
#include "preview/picture.h"
#include "preview/picture_state.h"

namespace qm {

// "p", decimal digits, "x", hexadecimal digits (either case); 1 to 32 characters in all.
bool is_preview_key(std::string_view key);

// None for a malformed or unknown key. An original is shown as a display picture; an encoded
// file in a web format is answered as it is, any other (HEIC, TIFF, none) converted, uncached.
PictureOutcome preview_by_key(PictureState& pictures, const AllowedRoots& roots,
                              std::string_view key);

}  // namespace qm
