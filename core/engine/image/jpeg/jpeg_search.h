// The lossy JPEG candidates: the quality search over mozjpeg encodes scored against the source,
// the encode at the winner's quality with the other chroma choice, the best-profile encode of the
// choice beside one with the standard tables, and the quality-100 full-chroma encode made when
// nothing else passes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "engine/image/encode_options.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "engine/image/metadata/image_metadata.h"
#include "engine/image/quality_search.h"
#include "engine/image/whole_score.h"

namespace qm {

// Bands across a picture (jpeg_bands) and the progressions mozjpeg's scan search chose for their
// encodes, by quality, DC quality, chroma and profile. The picture's own progressive encodes
// are written in the bands' choice at the same settings, in about two thirds of the time, the
// bands' encode included: on 30 wallpaper photos of 4 to 15 MP at qualities 80, 86 and 92, most
// came out the size of the picture's own search, the rest from 5 % smaller to 0.5 % larger.
struct JpegBandScans {
  explicit JpegBandScans(const RgbaImage& image8) : bands(jpeg_bands(image8)) {}
  std::optional<RgbaImage> bands;
  using Settings = std::tuple<int, int, JpegChroma, JpegProfile>;
  std::map<Settings, std::vector<JpegScan>> chosen;
  std::map<Settings, size_t> bytes;  // the bands' encodes' bytes
};

// Where a picture scored on tiles misses on the whole picture, the lowest quality over `quality`
// whose whole score, foretold from the sample's quick-probe scores by quality (`sample`), reaches
// `pass`: the sample's line moved to go through the whole picture's `score` at `quality` (trellis
// takes about the same off every quality's score, so the line's rise is the forecast's).
// Between probed qualities the line is straight; above the highest it keeps the slope of its top
// two, below the lowest that of its bottom two, at least kForecastSlopeMin a quality either way.
// None when it does not reach `pass` by quality 100, or fewer than two qualities were probed.
inline constexpr double kForecastSlopeMin = 0.25;
std::optional<uint32_t> jpeg_passing_forecast(const std::map<uint32_t, double>& sample, uint32_t quality,
                                              double score, double pass);

// Where a picture scored on tiles starts its whole-picture encodes, from the quality its sample
// settled on and the sample's score there: the lowest quality with the same luma DC step, at
// most kWholeStartDrop under it, where that step is kWholeStartDcStep or finer and the sample
// passed `pass` by kWholeStartSlack or more; `quality` itself otherwise. The sample holds the
// most detailed tiles, whose score rides on the AC steps; smooth ground elsewhere rides on the
// DC step. On 30 wallpaper photos whose sample settled at 91 or 92, the whole picture passed
// at 90 for the four whose sample passed by 0.76 to 3.2 points (each found by a landing step
// after a whole encode at the sample's quality), and missed there for the two that passed by
// 0.31 and 0.62.
inline constexpr int kWholeStartDcStep = 3;
inline constexpr uint32_t kWholeStartDrop = 2;
inline constexpr double kWholeStartSlack = 0.7;
uint32_t jpeg_whole_start(uint32_t quality, double sample_score, double pass);

// Where a best-profile settle step of a picture's sample from a miss at `from` up to `to` stops
// first: from a luma DC step coarser than kWholeStartDcStep, the lowest quality of that step or
// a finer one, when under `to`; `to` otherwise. Scores jump there on smooth ground (on 11
// wallpaper photos, by 3 to 5 points from 89 to 90, step 4 to 3), so a step past it overshoots.
uint32_t jpeg_finer_dc_cap(uint32_t from, uint32_t to);

// The score a settle step up from a miss aims at for the goal score `goal`: a quarter point
// over it, or, for a whole-picture verdict of a picture scored on tiles (seconds each), a fifth
// of a point over the passing line, as its forecasts aim: at the luma DC steps its score climbs
// faster than the point a quality a step assumes.
double jpeg_settle_aim(double goal, bool whole_verdict);

// Where the best profile's first encode of a picture's sample is made, from the quick winner's
// `quality` and score: trellis quantisation takes kTrellisLossFloor points or more off a quick
// probe's score (0.44 to 3.7 on 11 wallpaper photos, 1.4 in the middle), so a winner passing
// `pass` by less is foretold to miss there, by kTrellisLoss, and the encode is made where a
// settle step from that miss goes (as many qualities as points short of `goal` + 0.25, at
// least one); `quality` otherwise.
inline constexpr double kTrellisLossFloor = 0.4;
inline constexpr double kTrellisLoss = 1.4;
uint32_t jpeg_sample_best_start(uint32_t quality, double quick_score, double goal, double pass);

// Whether the sample's step back from a passing best-profile encode at `passed` (scoring
// `score`) to `back` can be left out: `back` shares `passed`'s luma DC step and the whole picture
// starts at or under it anyway (jpeg_whole_start of `passed`), where a passing step back would
// start it too.
bool jpeg_step_back_moot(uint32_t passed, double score, uint32_t back, double pass);

// The score quick probes (`scores` and `bytes_by_quality`, by quality) foretell at `bytes`:
// straight between the two probes around it in log bytes, the end pair's line past them. None
// with fewer than two probes of known bytes.
// The standard tables' sequential probe of a sample scored at most half a point over that line
// at its bytes (on 11 wallpaper photos, 5.2 under to 0.5 over), so one foretold more than
// kStandardReach under the passing line is not scored.
inline constexpr double kStandardReach = 1.0;
std::optional<double> jpeg_score_at_bytes(const std::map<uint32_t, double>& scores,
                                          const std::map<uint32_t, size_t>& bytes_by_quality, double bytes);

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

// What every probe of one search shares.
struct JpegSearchClosure {
  const RgbaImage& image8;  // the 8-bit copy that is encoded
  const KeptMetadata& kept;
  const ImageEncodeOptions& options;
  const MetricReference& reference;
  // When set, encodes are scored against the whole picture (the verdict) instead of the
  // reference's tiles.
  WholeScorer* whole = nullptr;
  // When set, the whole picture's decodes reuse this buffer.
  RgbaImage* decoded = nullptr;
  // When set, the decodes of the reference's tiles reuse these buffers.
  std::vector<RgbaImage>* parts = nullptr;
  // When set, progressive encodes are written in a fixed progression (encode_jpeg's
  // `fixed_scans`): the scores of the searched scans, up to a few percent more bytes.
  bool fixed_scans = false;
  // When set (on the picture's closure, or its bands'), progressive encodes with searched scans
  // take the bands' progression at the same settings, the bands encoded first when it is not
  // known; the bands' own such encodes record theirs.
  JpegBandScans* band_scans = nullptr;
};

// One probe: encode, ask the cancel test, decode and score.
StopOr<Encoded> jpeg_candidate(const JpegSearchClosure& closure, int32_t quality, JpegChroma chroma,
                               JpegProfile profile = JpegProfile::best);

// Lossless goal: one quality-100 candidate. Score: the search (qualities 40 to 100) probes with
// the quick profile; the other chroma is encoded at the winner's quality and scored when it is
// the smaller (a 4:2:0 search without a winner below 95 searches again at 4:4:4 instead; one
// with a winner probes 4:4:4 a few qualities lower and searches it from there when that passes
// or is smaller, on a sample only when its bytes foretold at the goal, jpeg_bytes_at_score, are
// smaller too); the smaller passing probe is encoded again with the best profile. A photo
// scored whole whose other chroma's passing probe is within a tenth of the chosen one's bytes
// has that one settled and landed as below too, and the smaller passing output is kept. The standard tables write the
// highest quality estimated to fit in fewer bytes in the standard profile and, when it does fit,
// score its probe: passing, that is the one candidate (landed when well over the goal). Else the best-profile encode is scored,
// its quality stepped up a few times while it misses the goal (the standard tables tried again
// under the larger size), and the smaller passing of the two is the one candidate, passing or
// not (the standard tables are skipped for a 4:2:0 choice below quality 90 until a settle step).
// A flat drawing (looks_like_flat_drawing, and has_colour_marks when scored on tiles; not
// graphics, not grey) is searched in three chroma
// choices instead (JpegChroma::wide, then coarse and full from its winner's quality; full alone
// when wide has no winner below 95; then plain 4:2:0 from a few qualities under wide's winner,
// when its first probe scores within two points of the goal), and the best-profile encodes of the passing winners whose
// probes are near the smallest decide between them. A settle that passed more than one
// quality above its last miss, and is the candidate, steps back once to the quality the two
// encodes' line gives for the goal. A picture scored whole whose landing ends more than a
// point over the goal (its next lower quality missing) keeps that quality's DC steps under
// coarser AC ones, a few encodes at most. Without a passing quick probe the best profile searches at
// 4:4:4 itself. Pictures over 64 megapixels skip the standard tables and probe their sample
// (jpeg_sample.h), the best profile's quality settled there too, as the whole picture affords it
// (affordable_profile); its bands across the picture then steer that quality (steer_jpeg_by_bands)
// and the whole picture is encoded once at the quality they pass at (4:4:4 after the best
// profile's own search), scored, and stepped up once when it misses; none when no band encode
// passes. A picture scored on tiles (over 4 MP) tries the standard tables on its sample instead,
// encoding them whole only where they win there, and settles and lands on the whole picture's
// score, one miss ending a landing and no landing step coarsening the luma DC step by a third
// or more (jpeg_gentle_dc_floor); the sample's encodes skip the scan search (`fixed_scans`), and
// the whole picture's first best-profile encode is at jpeg_whole_start of the sample's quality.
// The sample's first best-profile encode is at jpeg_sample_best_start of the quick winner, its
// settle steps stop at jpeg_finer_dc_cap, and its step back is left out where
// jpeg_step_back_moot; its standard tables' probes are not scored where its 4:2:0 quick probes
// foretell a miss (jpeg_score_at_bytes); a whole encode that misses steps up aiming at
// jpeg_settle_aim.
// There, a whole encode that misses steps up to the quality where the sample's scores (its
// best-profile ones where it has two or more, else its quick probes) foretell a pass
// (jpeg_passing_forecast), and under a ceiling only where they foretell one in bytes, foretold
// from the bands' encodes, under it.
// The picture's progressive encodes take their scans from encodes of its bands (JpegBandScans).
// Bytes (qualities 5 to 95): the winner of best-profile probes.
// No passing probe: an empty list.
// `ceiling`: the bytes of a candidate already in hand that scores 100 (the source rewritten
// losslessly); no candidate of that size or more is handed back, and a best-profile encode
// foretold (from bands across the picture, jpeg_bands) or made well over it is not scored, nor
// one foretold or made at it whose score, foretold from its sample score moved by the standard
// candidate's whole-against-sample score, misses the goal (foretold) or cannot land (made).
// `start`: the quality a Score search probes first (a JPEG source's own, JpegHeader::quality),
// instead of the usual one.
// `smaller`: makes the smaller lossless rewrite (searched scans, a few percent under `ceiling`,
// the sequential rewrite's bytes where it is given) and gives its bytes, at most once; asked when a picture scored on tiles foretells its
// best-profile bytes at kSmallerCeilingShare of the ceiling or more (the search would then end
// over the share where the rewrite in searched scans is made anyway). Those bytes are the
// ceiling of the best-profile encodes from then on, so one foretold not to beat them is not
// made; a passing standard encode under the first ceiling still lands. A whole encode of a
// picture scored on tiles that misses and whose step up is foretold at that share or more asks
// for it too (when it was not asked yet), and steps only where it is foretold under it.
using SmallerCeiling = std::function<StopOr<size_t>()>;
inline constexpr double kSmallerCeilingShare = kSequentialScanGain;
StopOr<std::vector<Candidate>> search_jpeg(ImageEncodeOptions& options, const RgbaImage& image,
                                           const KeptMetadata& kept,
                                           std::optional<size_t> ceiling = std::nullopt,
                                           std::optional<uint32_t> start = std::nullopt,
                                           const SmallerCeiling& smaller = {});

// A huge picture's quality steered by `across`, its bands (jpeg_bands), each encode in `best`
// profile scored against them whole, band of rows by band of rows: from `start` up while an
// encode misses the goal (by the gap over the slope seen; a step that gains next to nothing, or
// whose gain kept up to quality 100 falls short, ends it), down while one passes by more than a
// point (between the nearest miss and pass once there is one), at most five encodes, each
// counted as a probe. The lowest passing quality and the bytes of its encode of the bands; none
// when no encode passed.
struct JpegBandSteer {
  uint32_t quality;
  size_t bytes;
};
StopOr<std::optional<JpegBandSteer>> steer_jpeg_by_bands(const JpegSearchClosure& across,
                                                          ImageEncodeOptions& options, uint32_t start,
                                                          JpegChroma chroma, JpegProfile best);

// Quality 100, full chroma, scored against a reference of its own; counted as a probe.
StopOr<Candidate> jpeg_q100_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                      const KeptMetadata& kept);
// The same encode left uncounted (the still conversion counts its fallback itself).
StopOr<Candidate> jpeg_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept);

// Lossless: some candidate; Score: one passes the goal; Bytes W: one is at most W.
bool goal_met(const QualityGoal& goal, const std::vector<Candidate>& candidates);

}  // namespace qm
