/*
 * Scores frame pairs on a pool of worker threads while keeping results in frame order. push queues
 * a job and appends an empty slot, workers fill the slots in whatever order their jobs end, and
 * drain_locked takes finished slots off the front, where neighbouring blurs can be compared.
 * finish waits for the rest, works out motion2, then predicts and pools. The queues, slots, spare
 * buffers and counters are guarded by mu_, while the filtering runs outside it.
 */
#include "quality/vmaf/vmaf_scorer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace qm::vmaf {

using namespace std::chrono_literals;

Expected<std::unique_ptr<Scorer>> Scorer::create(const ScorerOptions& o) {
  if (o.width < kMinSide || o.height < kMinSide)
    return core_error(ErrorCode::unsupported, "vmaf: a picture of " + std::to_string(o.width) +
                                                  "x" + std::to_string(o.height) +
                                                  " is too small to score");
  if (o.bpc < 8 || o.bpc > 16)
    return core_error(ErrorCode::unsupported, "vmaf: " + std::to_string(o.bpc) + "-bit samples");
  std::unique_ptr<Scorer> s(new Scorer(o));
  const unsigned n = std::max(o.threads, 1u);
  try {
    for (unsigned i = 0; i < n; ++i) s->threads_.emplace_back([p = s.get()] { p->work(); });
  } catch (const std::system_error&) {
    // A partial start is enough: the scorer runs with the threads that did start.
    if (s->threads_.empty())
      return core_error(ErrorCode::internal, "vmaf: could not start a scoring thread");
  }
  s->max_in_flight_ = s->threads_.size() + 2;
  return s;
}

Scorer::Scorer(const ScorerOptions& o) : o_(o) {
  o_.n_subsample = std::max(o.n_subsample, 1u);
  frame_bytes_ = static_cast<size_t>(o.width) * o.height * 2 * (o.bpc > 8 ? 2 : 1);
}

Scorer::~Scorer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a worker between its test and its wait can't miss the wake-up.
    // Workers test stopping_ before taking a job, so those still queued are dropped.
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::vector<uint8_t> Scorer::buffer() {
  std::lock_guard lock(mu_);
  if (!spare_.empty()) {
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  // Only a new buffer is zeroed; a recycled one comes back with whatever an earlier frame left in
  // it.
  return std::vector<uint8_t>(frame_bytes_);
}

void Scorer::work() {
  VifScratch vif;
  AdmScratch adm;
  std::vector<uint16_t> tmp;
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Slot result;
    {
      std::lock_guard lock(mu_);
      if (!spare_blur_.empty()) {
        result.blur = std::move(spare_blur_.back());
        spare_blur_.pop_back();
      }
    }
    bool ok = true;
    try {
      const int bytes = o_.bpc > 8 ? 2 : 1;
      Luma dis{job.frame.data(), static_cast<std::ptrdiff_t>(o_.width), o_.width, o_.height,
               o_.bpc};
      Luma ref = dis;
      // The distorted plane comes first in the buffer and the reference plane right after it.
      ref.data = job.frame.data() + static_cast<size_t>(o_.width) * o_.height * bytes;
      // Every frame is blurred, even one that subsampling skips: with n_subsample 3, frame 3 needs
      // the blurs of frames 2 and 4 for its motion2.
      motion_blur(ref, tmp, result.blur);
      if (job.index % o_.n_subsample == 0) {
        result.scored = true;
        result.features.adm2 = adm_score(ref, dis, adm);
        result.features.vif = vif_scales(ref, dis, vif);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    {
      std::lock_guard lock(mu_);
      if (!ok) failed_ = true;
      // base_ is the index of the front slot, so with base_ 5 job 7 fills slots_[2]. An unfinished
      // slot stops the drain, so base_ can't have passed this job.
      Slot& s = slots_[job.index - base_];
      s = std::move(result);
      s.done = true;
      spare_.push_back(std::move(job.frame));
      --in_flight_;
    }
    done_cv_.notify_all();
  }
}

void Scorer::drain_locked() {
  // Stops at the first unfinished slot, since each motion value needs the blur of the frame just
  // before.
  while (!slots_.empty() && slots_.front().done) {
    Slot& s = slots_.front();
    const uint64_t index = base_;
    double m = 0;
    if (index > 0 && !s.blur.empty() && !prev_blur_.empty())
      m = motion_value(prev_blur_.data(), s.blur.data(), o_.width, o_.height);
    motion_.push_back(m);
    features_.push_back(s.scored ? std::optional<Features>(s.features) : std::nullopt);
    if (!prev_blur_.empty()) spare_blur_.push_back(std::move(prev_blur_));
    prev_blur_ = std::move(s.blur);
    slots_.pop_front();
    ++base_;
  }
}

bool Scorer::wait_room(std::unique_lock<std::mutex>& lock, size_t room,
                       const CancelToken& cancel) {
  while (in_flight_ > room) {
    if (cancel.is_cancelled() || failed_) return false;
    // The 20 ms limit makes the loop look at cancel again even when no worker reports.
    done_cv_.wait_for(lock, 20ms);
    drain_locked();
  }
  drain_locked();
  return !cancel.is_cancelled() && !failed_;
}

bool Scorer::push(std::vector<uint8_t> frame, const CancelToken& cancel) {
  std::unique_lock lock(mu_);
  // Leaves room for this frame: four threads allow six in flight, so it waits until at most five
  // remain.
  if (!wait_room(lock, max_in_flight_ - 1, cancel)) return false;
  // Slot and job are added under one lock, so slot positions stay in step with job indices.
  slots_.emplace_back();
  jobs_.push_back(Job{next_index_++, std::move(frame)});
  ++in_flight_;
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

Expected<ScoreResult> Scorer::finish(const CancelToken& cancel) {
  std::unique_lock lock(mu_);
  const bool ok = wait_room(lock, 0, cancel);
  if (cancel.is_cancelled()) return core_error(ErrorCode::cancelled, "cancelled");
  if (!ok || failed_) return core_error(ErrorCode::internal, "vmaf: out of memory while scoring");
  const size_t n = features_.size();
  if (n == 0) return core_error(ErrorCode::engine_failed, "vmaf: no frames to compare");
  ScoreResult r;
  r.frames_read = n;
  std::vector<double> scores;
  const Model& model = model_v061();
  for (size_t i = 0; i < n; ++i) {
    if (!features_[i]) continue;
    FrameScore f;
    f.index = i;
    f.features = *features_[i];
    // The smaller of the motion to the previous and to the next frame; the last frame keeps its
    // motion to the previous one, the first has none.
    double m = 0;
    // With motion_ holding 0, 4, 1, 3, the four frames get 0, 1, 1, 3.
    if (i > 0) m = i + 1 < n ? std::min(motion_[i], motion_[i + 1]) : motion_[i];
    f.features.motion2 = m;
    f.vmaf = predict(model, f.features);
    scores.push_back(f.vmaf);
    r.frames.push_back(f);
  }
  // scores has at least one entry here, because index 0 passes the subsampling test whatever
  // n_subsample is.
  r.pooled = pool(scores);
  return r;
}

}  // namespace qm::vmaf
