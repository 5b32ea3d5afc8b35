// Whether a picture is drawn graphics (few colours or many sharp colour steps) rather than a
// photo: graphics keep full chroma in JPEG and get no dithering in the palette quantiser; and
// whether it is drawn on flat ground, which gives the JPEG search its drawings' chroma choices.
#pragma once

#include "imagesource/raster/rgba_image.h"

namespace qm {

// Samples at most about 200,000 pixels whatever the image size; alpha is ignored.
bool looks_like_graphics(const RgbaImage& image);

// Whether a picture is drawn on flat ground (charts, diagrams, screenshots): at least
// kFlatDrawingShare of its sampled pixels equal their right neighbour. Sampled as above.
inline constexpr double kFlatDrawingShare = 0.5;
bool looks_like_flat_drawing(const RgbaImage& image);

// Whether a picture has coloured marks: at least kColourMarkShare of its sampled pixels step
// by more than kColourMarkStep in chroma (Cb and Cr summed) from their right neighbour. Charts'
// marks and coloured lines do (scatter charts: 1.5 %); smooth photos, flat or not, do not (30
// wallpaper photos written at quality 92: 0.3 % at most). Sampled as above.
inline constexpr float kColourMarkStep = 20.0f;
inline constexpr double kColourMarkShare = 0.005;
bool has_colour_marks(const RgbaImage& image);

}  // namespace qm
