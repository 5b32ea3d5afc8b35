// Counters shared by the PDF passes of one run.
#pragma once

#include <cstdint>

namespace qm::pdf {

struct ImagePassCounters {
  uint64_t images = 0;
  uint64_t recompressed = 0;
  uint64_t downscaled = 0;
  uint64_t skipped = 0;
};

struct PdfPassStats {
  ImagePassCounters image;
  uint64_t streams_recompressed = 0;
  uint64_t streams_merged = 0;
  uint64_t unreferenced_removed = 0;
};

}  // namespace qm::pdf
