#include "engine/image/image_codecs.h"

namespace qm {

// Each format path adds its rows here as it is built.
const ImageCodecs& built_in_image_codecs() {
  static const ImageCodecs codecs = [] {
    ImageCodecs c;
    return c;
  }();
  return codecs;
}

}  // namespace qm
