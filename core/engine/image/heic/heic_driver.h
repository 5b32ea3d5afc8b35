// The HEIC to HEIC driver: a quality search over re-encodes and, at the source's own size, the
// source itself (unchanged, or with its location or metadata items edited in place).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/image/image_codecs.h"

namespace qm {

// A sequence or a file of several top-level images comes back unchanged with score 100: the
// primary image alone would win over the whole file.
// The source offered as it is (keep), or with its location or metadata items edited; none when
// no edit was possible or the edited copy still holds what the policy removes.
std::optional<std::string> heic_source_copy(std::string_view source, MetadataPolicy policy,
                                            uint16_t orientation);

StopOr<ImageDriverResult> compress_heic(ImageEncodeOptions& options, std::string_view source);

}  // namespace qm
