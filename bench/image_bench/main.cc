// The image benchmark: each format path's section prints its ratios, measured side by side.
// Usage: image_bench [--only jpeg|png|webp|run|svg|heic_tiff|avif-gif|settings|peers|webp-goals|held-out|rewrite] [file ...]  (extra sources; each section takes the files of
// its format; peers groups the files after "--screenshots" as screenshots, and "--formats=JPEG,AVIF"
// limits its formats; held-out takes "--formats=JPEG" for its JPEG rows alone)
#include <cstdio>
#include <string>
#include <vector>

#include "sections.h"

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  std::string only;
  if (files.size() >= 2 && files[0] == "--only") {
    only = files[1];
    files.erase(files.begin(), files.begin() + 2);
  }
  if (only.empty() || only == "jpeg") qm::bench::jpeg_section(files);
  if (only.empty() || only == "png") qm::bench::png_section(files);
  if (only.empty() || only == "webp") qm::bench::webp_section(files);
  if (only.empty() || only == "run") qm::bench::run_section();
  if (only.empty() || only == "svg") qm::bench::svg_section(files);
  if (only.empty() || only == "heic_tiff") qm::bench::heic_tiff_section(files);
  if (only.empty() || only == "avif-gif") qm::bench::avif_gif_section(files);
  if (only.empty() || only == "settings") qm::bench::settings_section(files);
  if (only.empty() || only == "peers") qm::bench::peers_section(files);
  if (only.empty() || only == "webp-goals") qm::bench::webp_goals_section(files);
  if (only.empty() || only == "held-out") qm::bench::held_out_section(files);
  if (only.empty() || only == "rewrite") qm::bench::rewrite_section();
  return 0;
}
