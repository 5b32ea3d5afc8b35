// The chroma choice of the JPEG quality search: the quick probes by chroma and quality, and which
// chroma choices are searched, settled and weighed against each other for a picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/image/jpeg/jpeg_steps.h"

namespace qm {

// A passing candidate of the quick profile and its chroma.
struct JpegProbed {
  Candidate candidate;
  JpegChroma chroma;
};

// The quick probes of one search (on the sample when there is one), their scores by chroma and
// quality and the 4:2:0 ones' bytes.
struct JpegQuickProbes {
  const JpegSearchClosure& closure;  // what the probes encode and score
  const RgbaImage& picture;          // the whole picture, 8-bit
  ImageEncodeOptions& options;
  JpegProfile profile;  // the quick profile for a Score search, the best for a Bytes one
  uint32_t low, high;   // the qualities searched
  std::map<JpegChroma, std::map<uint32_t, double>> scores;  // the quick probes' only
  std::map<uint32_t, size_t> half_bytes;                    // the 4:2:0 quick probes' bytes by quality

  // One probe, recorded when it is a quick one.
  StopOr<Encoded> at(uint32_t quality, JpegChroma chroma, JpegProfile with);
  // The search of one chroma from `start`.
  StopOr<std::optional<Candidate>> search(JpegChroma chroma, JpegProfile with, uint32_t start = kJpegStart);
  // A Score search whose first probe, at `start`, is made already.
  StopOr<std::optional<Candidate>> search_from(JpegChroma chroma, uint32_t start, Encoded first);
  // The best profile as the whole picture affords it: the sample encodes as the picture will.
  JpegProfile best_for(JpegChroma chroma) const;
};

// Whether a picture is searched as a drawing on flat ground, in three chroma choices (4:2:2,
// coarse and full chroma) before plain 4:2:0: 4:2:0 blurs the colour of its thin lines and small
// marks. A picture scored on tiles (`sampled`) needs coloured marks too: on 16 wallpaper photos
// over 4 MP that look flat (smooth skies) those searches never won, two outputs ending 3 and 4 %
// larger.
bool jpeg_searched_as_drawing(const RgbaImage& image8, bool score_goal, bool full_chroma, bool sampled);

// The chroma choices' passing candidates, the chosen one the smallest.
struct JpegChromaChoice {
  std::vector<JpegProbed> passing;
  // The winner's score is a best-profile encode's, not a quick probe's (no quick probe passed).
  bool best_searched = false;
  // The best profile's encode of the chosen probe's quality and chroma, when made already.
  std::optional<std::string> best_encode;

  const JpegProbed& chosen() const;
};

// The Score search's chroma choice after the first chroma's search (`winner`, in `first_chroma`):
// the other chroma is encoded at the winner's quality and scored when it is the smaller (a 4:2:0
// search without a winner below 95 searches again at 4:4:4 instead; one with a winner probes
// 4:4:4 a few qualities lower and searches it from there when that passes or is smaller, on a
// sample only when its bytes foretold at the goal, jpeg_bytes_at_score, are smaller too). A
// drawing (jpeg_searched_as_drawing) is searched in coarse and full chroma from 4:2:2's winner's
// quality (full alone when 4:2:2 has no winner below 95), then in plain 4:2:0 from a few
// qualities under it when its first probe scores within two points of the goal; the best-profile
// encodes of the passing winners whose probes are near the smallest decide between them. Without
// a passing quick probe the best profile searches at 4:4:4 itself. With `only`, that probe is
// the other choice, with no search. Else, for a photo scored whole, the other chroma's passing
// probe within kChromaProbeSlack of the chosen one's bytes is handed back in `runner_up`.
// No passing candidate: an empty list.
StopOr<JpegChromaChoice> jpeg_choose_chroma(JpegQuickProbes& probes, std::optional<Candidate> winner,
                                            JpegChroma first_chroma, bool drawn, bool full_chroma, bool sampled,
                                            const JpegProbed* only, std::optional<JpegProbed>* runner_up);

// Whether a photo's other chroma choice, its passing quick probe `large` the larger, is settled
// and landed too beside `small` (the smaller passing output kept): its bytes within
// kChromaProbeSlack of the smaller's as probed, or brought to the smaller's score at `growth`, the
// 4:2:0 probes' log bytes per score point (kFullChromaPace times it for 4:4:4). Trellis and the
// standard tables take a few percent more off 4:4:4 than off 4:2:0 (on a wallpaper at 85, 4:4:4's
// probe 1.05 times 4:2:0's ended 0.91 times its output), and a 4:4:4 probe passing well over a
// 4:2:0 one that barely passed looks larger than it is: on a photo of saturated cups 741 pixels
// wide at 85, 4:4:4's probe 1.14 times 4:2:0's (1.06 at its score) ended 0.96 times its output.
inline constexpr double kChromaProbeSlack = 1.10;
bool jpeg_close_second(const JpegProbed& small, const JpegProbed& large, std::optional<double> growth);

// The bytes an encode of `bytes` scoring `score` takes at the score `pass`, grown `pace` times
// as fast as quick probes (`scores` and `bytes_by_quality`, by quality) grow per score point
// between the probe at `passing` and the highest probed quality under it, log-linear; `bytes`
// itself when `score` passes already. None without such a pair, or where bytes do not grow
// with the score there.
// A sample's 4:4:4 probes grow kFullChromaPace times as fast as its 4:2:0 ones: on three
// wallpaper photos whose 4:4:4 search lost, 2.0 to 2.5 times between the first probe and the
// passing one.
inline constexpr double kFullChromaPace = 2.0;
std::optional<double> jpeg_bytes_at_score(const std::map<uint32_t, double>& scores,
                                          const std::map<uint32_t, size_t>& bytes_by_quality, uint32_t passing,
                                          double bytes, double score, double pass, double pace = 1.0);

}  // namespace qm
