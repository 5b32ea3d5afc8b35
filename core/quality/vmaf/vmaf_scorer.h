// Scores a stream of frame pairs with VMAF v0.6.1 on a pool of threads. Each frame arrives as
// one luma plane twice as tall as the picture: the distorted picture on top, the reference
// below (what ffmpeg's "vstack" of the two, reduced to luma, writes). Frames are taken in order;
// the VIF and ADM features of every `n_subsample`-th frame (from frame 0) and the motion blur of
// every reference frame are computed on the pool; the motion terms, the model and the pooling
// run on the caller's thread. One producer thread; not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "base/cancel_token.h"
#include "base/error.h"
#include "quality/vmaf/vmaf_features.h"
#include "quality/vmaf/vmaf_model.h"

namespace qm::vmaf {

struct ScorerOptions {
  uint32_t width = 0, height = 0;  // of one picture
  int bpc = 8;                     // 8 (one byte a sample) or 10 (two bytes, little-endian)
  unsigned n_subsample = 1;
  unsigned threads = 1;
};

struct FrameScore {
  uint64_t index = 0;
  Features features;
  double vmaf = 0;
};

struct ScoreResult {
  std::vector<FrameScore> frames;  // the scored frames, in order
  Pooled pooled;
  uint64_t frames_read = 0;
};

class Scorer {
 public:
  // Error: "unsupported" for a picture smaller than 17×17 or a depth other than 8 to 16 bits.
  static Expected<std::unique_ptr<Scorer>> create(const ScorerOptions& o);
  ~Scorer();
  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  // Bytes of one stacked frame.
  size_t frame_bytes() const { return frame_bytes_; }

  // An empty frame buffer of frame_bytes() (recycled from scored frames when possible).
  std::vector<uint8_t> buffer();

  // Hands over one complete frame. Waits while the pool is full; returns false when `cancel`
  // was set meanwhile or a worker failed.
  bool push(std::vector<uint8_t> frame, const CancelToken& cancel);

  // Waits for the frames handed over and scores them. Error: "engine_failed" "vmaf: no frames
  // to compare" without frames; "internal" when a worker failed; "cancelled".
  Expected<ScoreResult> finish(const CancelToken& cancel);

 private:
  explicit Scorer(const ScorerOptions& o);
  struct Slot {
    bool done = false;
    bool scored = false;
    Features features;
    std::vector<uint16_t> blur;
  };
  struct Job {
    uint64_t index = 0;
    std::vector<uint8_t> frame;
  };
  void work();
  void drain_locked();  // folds finished frames, in order, into the motion terms
  bool wait_room(std::unique_lock<std::mutex>& lock, size_t room, const CancelToken& cancel);

  ScorerOptions o_;
  size_t frame_bytes_ = 0;
  size_t max_in_flight_ = 2;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Job> jobs_;
  std::deque<Slot> slots_;  // from frame `base_` on
  uint64_t base_ = 0;
  uint64_t next_index_ = 0;
  size_t in_flight_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<std::vector<uint16_t>> spare_blur_;
  std::vector<uint16_t> prev_blur_;
  std::vector<double> motion_;          // motion_[i]: between frames i − 1 and i (0 for i = 0)
  std::vector<std::optional<Features>> features_;  // per frame, the scored ones set
  std::vector<std::thread> threads_;
};

}  // namespace qm::vmaf
