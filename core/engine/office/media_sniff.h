// What a package's media entry holds, from its first bytes: a picture kind ("jpeg", "png",
// "gif", "webp", "emf", "wmf", "tiff", "svg") or a sound/film container kind ("isobmff", "riff",
// "mpeg-audio", "ebml", "ogg", "flac", "aiff").
#pragma once

#include <optional>
#include <string_view>

namespace qm::office {

std::optional<std::string_view> sniff_image_kind(std::string_view bytes);
std::optional<std::string_view> sniff_media_container(std::string_view bytes);

}  // namespace qm::office
