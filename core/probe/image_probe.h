// Media facts of a picture file: pixel size, transparency, animation, bit depth, gain map.
#pragma once

#include <string_view>

#include "fs/allowed_roots.h"
#include "fs/checked_file.h"
#include "model/item.h"

namespace qm {

// Fills the MediaInfo of a file whose kind is "image". `head` is the probe's first bytes of the
// file (up to 64 KiB). Never fails: a fact that cannot be read stays absent. SVG gives no facts.
// Reads the file again (through its checked handle) only where the head does not decide.
MediaInfo probe_image(const CheckedFile& file, FileFormat format, std::string_view head);
// The same for a path; a path that cannot be opened gives the facts of the head alone.
MediaInfo probe_image(const AllowedRoots& roots, std::string_view path, FileFormat format,
                      std::string_view head);

// Whether the picture's longer side is beyond what its format's decoder takes, where the format's
// header can state more: libpng's user limit of 1,000,000 (the header states up to 2^31 - 1),
// libjpeg's 65,500 (65,535), libwebp's 16,384 for a still (a VP8X canvas states up to 2^24),
// libheif's 32,768. GIF's and TIFF's decoders take every side their headers state. False when
// the size is unknown.
bool beyond_decoder(FileFormat format, const MediaInfo& info);

}  // namespace qm
