// One zlib stream from pieces compressed apart with libdeflate: each piece is made only when it
// is compressed, so a filtering of any size is never held whole, and the run can be stopped
// between pieces. A piece's last block loses its final mark and an empty stored block ends it on
// a byte, so the pieces join into one stream (each starts with an empty window).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qm::pngopt {

// Piece `k`'s bytes into `out` (replacing its contents).
using PieceMaker = std::function<void(size_t k, std::string& out)>;

enum class PiecedResult : uint8_t { ok, stopped, no_memory };

struct PiecedZlib {
  PiecedResult result = PiecedResult::ok;
  std::string zlib;  // the stream when ok
};

// The zlib stream of pieces 0 to `pieces` - 1 at libdeflate's `level`, up to `threads` pieces
// side by side. `stop` is polled before each piece.
PiecedZlib pieced_zlib(size_t pieces, const PieceMaker& make, int level, size_t threads,
                       const std::atomic<bool>* stop = nullptr);

}  // namespace qm::pngopt
