// The image benchmark: each format path's section prints its ratios, measured side by side.
// Usage: image_bench [file ...]  (extra sources; each section takes the files of its format)
#include <cstdio>
#include <string>
#include <vector>

#include "sections.h"

int main(int argc, char** argv) {
  const std::vector<std::string> files(argv + 1, argv + argc);
  qm::bench::jpeg_section(files);
  qm::bench::png_section(files);
  return 0;
}
