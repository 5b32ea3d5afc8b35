/*
 * Compresses a GIF by running gifsicle on the source file and choosing among its outputs.
 * compress_gif decodes the source for its size and its reference frames, makes one run without
 * loss and, unless the goal is lossless, lets search_quality probe lossy levels through
 * gifsicle_candidate. Each run starts from the source path again, so losses do not add up, and
 * overwrites the same output path, so run_gifsicle reads the bytes back before another run can
 * start. Cancellation and failure both travel up as a Stop.
 */
#include "engine/image/gif/gif_driver.h"

#include <algorithm>
#include <cmath>

#include "base/work_clock.h"
#include "engine/image/gif/gif_decode.h"
#include "engine/image/webp/webp_animation.h"
#include "fs/allowed_roots.h"
#include "imagesource/raster/resize.h"
#include "tools/run_tool.h"

namespace qm {

namespace {

// Bounds and start of the search: q 79 maps to level 0, the same command line as the lossless run,
// q 35 to level 316 and q 0 to level 1000.
constexpr uint32_t kLow = 0, kHigh = 79, kStart = 35;

StopOr<double> score_output(const ImageEncodeOptions& options, const AnimationReference& reference,
                            std::string_view bytes, uint32_t width, uint32_t height) {
  if (options.cancelled()) return Stop::cancel();
  auto decoded = decode_gif(bytes);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  const CancelTest cancel = options.cancel ? options.cancel : CancelTest(never_cancelled);
  const auto score = compare_animation_frames(reference, *decoded, width, height, cancel);
  // No score means the comparison was cancelled, not that the frames differ.
  if (!score) return Stop::cancel();
  return *score;
}

}  // namespace

int32_t lossy_level(uint32_t q) {
  // Clamping first keeps d at 0 or more. For q 78, d is 2 and 4000 / 6400 = 0.625 rounds to 1, the
  // mildest level that still adds an argument.
  const int64_t d = 80 - int64_t{std::min<uint32_t>(q, 80)};
  return int32_t(std::round(double(d * d * 1000) / 6400.0));
}

std::vector<std::string> gifsicle_arguments(const GifJob& job, int32_t level) {
  std::vector<std::string> args = {"-O3", "--no-warnings"};
  if (job.resize) {
    if (job.screen_width && job.screen_height) {
      args.push_back("--crop");
      args.push_back("0,0+" + std::to_string(job.screen_width) + "x" +
                     std::to_string(job.screen_height));
    }
    // The exact size the frames are scored at (--resize-fit may come out a pixel narrower).
    args.push_back("--resize");
    args.push_back(std::to_string(job.width) + "x" + std::to_string(job.height));
    args.push_back("--resize-method=lanczos3");
  }
  if (level >= 1) args.push_back("--lossy=" + std::to_string(std::min(level, 1000)));
  // Only strip adds options here; keep and noLocation give the same command line.
  if (job.options.metadata == MetadataPolicy::strip) {
    args.push_back("--no-comments");
    args.push_back("--no-names");
    args.push_back("--no-extensions");
  }
  args.push_back("-o");
  args.push_back(job.output_path);
  args.push_back(job.source_path);
  return args;
}

StopOr<std::string> run_gifsicle(GifJob& job, int32_t level) {
  if (job.options.cancelled()) return Stop::cancel();
  const WorkClock clock(TimedWork::encode);
  auto ran = run_tool(job.tools, "gifsicle", gifsicle_arguments(job, level),
                      {job.source_path, job.output_path}, job.cancel, {});
  if (!ran.ok()) return Stop::fail(std::move(ran).error());
  // Reached only after a successful run, so failed runs are not counted as probes.
  count_probe(job.options);
  auto bytes = read_allowed(job.roots, job.output_path);
  if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
  return std::move(*bytes);
}

StopOr<Encoded> gifsicle_candidate(GifJob& job, const AnimationReference& reference, uint32_t q) {
  auto bytes = run_gifsicle(job, lossy_level(q));
  if (!bytes.ok()) return std::move(bytes).error();
  auto score = score_output(job.options, reference, *bytes, job.width, job.height);
  if (!score.ok()) return std::move(score).error();
  return Encoded{std::move(*bytes), *score};
}

StopOr<ImageDriverResult> compress_gif(ImageEncodeOptions& options, std::string_view bytes) {
  const JobContext* ctx = options.context;
  if (!ctx) return Stop::fail(core_error(ErrorCode::engine_failed, "this path needs a file job"));
  auto animation = decode_gif(bytes);
  if (!animation.ok()) return Stop::fail(std::move(animation).error());
  // Read before downscale_frames takes the animation: the crop needs the source's own screen, not
  // the fitted size.
  const uint32_t screen_width = animation->width, screen_height = animation->height;
  const FittedSize fit = fit_size(animation->width, animation->height, options.max_edge);
  const uint32_t width = fit.width, height = fit.height;
  const bool resize = fit.changed;
  auto fitted = downscale_frames(options, std::move(*animation));
  if (!fitted.ok()) return std::move(fitted).error();
  const Animation& frames = fitted->first;

  // Positional, so the order must follow GifJob's fields. Several of them are references: options
  // and the job context must outlive the job.
  GifJob job{options,     ctx->item.path, ctx->tmp.string(), resize,       width,        height,
             ctx->cancel, ctx->roots,     ctx->tools,        screen_width, screen_height};
  auto lossless = run_gifsicle(job, 0);
  if (!lossless.ok()) return std::move(lossless).error();
  std::optional<AnimationReference> reference;
  double score = 100.0;  // -O3 keeps every pixel
  // A resize changes the pixels, so the 100 no longer holds and the output is scored against the
  // downscaled frames.
  if (resize) {
    reference = sample_gif_frames(frames);
    auto scored = score_output(options, *reference, *lossless, width, height);
    if (!scored.ok()) return std::move(scored).error();
    score = *scored;
  }
  std::vector<Candidate> candidates;
  candidates.push_back(Candidate{std::move(*lossless), score, kNoQuality});

  if (options.goal.mode != QualityGoal::Mode::lossless) {
    // Without a resize the reference is first needed here, so a lossless goal at the source's size
    // never builds one.
    if (!reference) reference = sample_gif_frames(frames);
    const CandidateFunction probe = [&](uint32_t q, bool) { return gifsicle_candidate(job, *reference, q); };
    auto found = search_quality(options, kLow, kHigh, kStart, probe, Finish{});
    if (!found.ok()) return std::move(found).error();
    // The search may end without a result; the lossless output is then the only candidate.
    if (*found) candidates.push_back(std::move(**found));
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  ImageDriverResult result;
  result.bytes = std::move(chosen->bytes);
  result.score = chosen->score;
  result.format = FileFormat::gif;
  return result;
}

}  // namespace qm
