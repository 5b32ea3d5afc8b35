// The image benchmark's sections (one per format path) and the pictures they share.
#pragma once

#include <string>
#include <vector>

#include "imagesource/raster/rgba_image.h"

namespace qm::bench {

struct BenchImage {
  std::string name;
  RgbaImage image;
  bool graphic = false;
};

// Generated pictures: photo-like (smooth light, grain, soft edges) and graphic (flat shapes,
// hard edges, few colours).
std::vector<BenchImage> generated_images();
// A desktop screenshot, RGBA: window chrome, text-like glyph rows, a gradient header, icons.
std::vector<uint8_t> screenshot_pixels(uint32_t w, uint32_t h);

// Files named on the command line, by path; each section reads the ones of its format.
void jpeg_section(const std::vector<std::string>& files);
void png_section(const std::vector<std::string>& files);
void webp_section(const std::vector<std::string>& files);
void run_section();
void svg_section(const std::vector<std::string>& files);
void heic_tiff_section(const std::vector<std::string>& files);
void avif_gif_section(const std::vector<std::string>& files);
void settings_section(const std::vector<std::string>& files);
void peers_section(const std::vector<std::string>& files);
void webp_goals_section(const std::vector<std::string>& files);
void held_out_section(const std::vector<std::string>& files);
// The lossless JPEG rewrite's progressions on the wallpaper photos.
void rewrite_section();
// The whole run's AVIF and GIF files, written into `folder`; answers how many.
int write_avif_gif_run_inputs(const std::string& folder);

}  // namespace qm::bench
