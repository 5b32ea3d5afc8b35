// Counters shared by the PDF passes of one run.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qm::pdf {

struct ImagePassCounters {
  uint64_t images = 0;
  uint64_t recompressed = 0;
  uint64_t downscaled = 0;
  std::map<std::string, uint64_t> skipped;  // by skip reason
};

struct PdfPassStats {
  ImagePassCounters image;
  uint64_t streams_recompressed = 0;
  uint64_t streams_merged = 0;
  uint64_t unreferenced_removed = 0;
};

}  // namespace qm::pdf
