// The lossy JPEG search: the quality search over mozjpeg encodes scored against the source
// (jpeg_chroma_choice.h), the best-profile encode of the choice settled and landed
// (jpeg_settle.h) beside one with the standard tables (jpeg_standard_tables.h), a large picture's
// sample and bands steering its whole encodes (jpeg_sample_settle.h, jpeg_large_picture.h), and
// the quality-100 full-chroma encode made when nothing else passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/image/encode_options.h"
#include "engine/image/jpeg/jpeg_large_picture.h"
#include "engine/image/jpeg/jpeg_steps.h"
#include "engine/image/metadata/image_metadata.h"

namespace qm {

// Lossless goal: one quality-100 candidate. Score: the search (qualities 40 to 100) probes with the
// quick profile; the other chroma is encoded at the winner's quality and scored when it is the
// smaller (a 4:2:0 search without a winner below 95 searches again at 4:4:4 instead; one with a
// winner probes 4:4:4 a few qualities lower and searches it from there when that passes or is
// smaller, on a sample only when its bytes foretold at the goal, jpeg_bytes_at_score, are smaller
// too); the smaller passing probe is encoded again with the best profile. A photo scored whole
// whose other chroma's passing probe is within a tenth of the chosen one's bytes has that one
// settled and landed as below too, and the smaller passing output is kept. The standard tables
// write the highest quality estimated to fit in fewer bytes in the standard profile and, when it
// does fit, score its probe: passing, that is the one candidate (landed when well over the goal).
// Else the best-profile encode is scored, its quality stepped up a few times while it misses the
// goal (the standard tables tried again under the larger size), and the smaller passing of the two
// is the one candidate, passing or not (the standard tables are skipped for a 4:2:0 choice below
// quality 90 until a settle step). A flat drawing (looks_like_flat_drawing, and has_colour_marks
// when scored on tiles; not graphics, not grey) is searched in three chroma choices instead
// (JpegChroma::wide, then coarse and full from its winner's quality; full alone when wide has no
// winner below 95; then plain 4:2:0 from a few qualities under wide's winner, when its first probe
// scores within two points of the goal), and the best-profile encodes of the passing winners whose
// probes are near the smallest decide between them. A settle that passed more than one quality
// above its last miss, and is the candidate, steps back once to the quality the two encodes' line
// gives for the goal. A picture scored whole whose landing ends more than a point over the goal
// (its next lower quality missing) keeps that quality's DC steps under coarser AC ones, a few
// encodes at most. Without a passing quick probe the best profile searches at 4:4:4 itself.
// Pictures over 64 megapixels skip the standard tables and probe their sample (jpeg_sample.h), the
// best profile's quality settled there too, as the whole picture affords it (affordable_profile);
// its bands across the picture then steer that quality (steer_jpeg_by_bands) and the whole picture
// is encoded once at the quality they pass at (4:4:4 after the best profile's own search), scored,
// and stepped up once when it misses; none when no band encode passes. A picture scored on tiles
// (over 4 MP) tries the standard tables on its sample instead, encoding them whole only where they
// win there, and settles and lands on the whole picture's score, one miss ending a landing and no
// landing step coarsening the luma DC step by a third or more (jpeg_gentle_dc_floor); the sample's
// encodes skip the scan search (`fixed_scans`), and the whole picture's first best-profile encode
// is at jpeg_whole_start of the sample's quality. The sample's first best-profile encode is at
// jpeg_sample_best_start of the quick winner, its settle steps stop at jpeg_finer_dc_cap, and its
// step back is left out where jpeg_step_back_moot; its standard tables' probes are not scored where
// its 4:2:0 quick probes foretell a miss (jpeg_score_at_bytes); a whole encode that misses steps up
// aiming at jpeg_settle_aim.
// There, a whole encode that misses steps up to the quality where the sample's scores (its
// best-profile ones where it has two or more, else its quick probes) foretell a pass
// (jpeg_passing_forecast), and under a ceiling only where they foretell one in bytes, foretold from
// the bands' encodes, under it.
// The picture's progressive encodes take their scans from encodes of its bands (JpegBandScans).
// Bytes (qualities 5 to 95): the winner of best-profile probes.
// No passing probe: an empty list.
// `ceiling`: the bytes of a candidate already in hand that scores 100 (the source rewritten
// losslessly); no candidate of that size or more is handed back, and a best-profile encode foretold
// (from bands across the picture, jpeg_bands) or made well over it is not scored, nor one foretold
// or made at it whose score, foretold from its sample score moved by the standard candidate's
// whole-against-sample score, misses the goal (foretold) or cannot land (made).
// `start`: the quality a Score search probes first (a JPEG source's own, JpegHeader::quality),
// instead of the usual one.
// `smaller`: makes the smaller lossless rewrite (SmallerCeiling) and gives its bytes, asked when a
// picture scored on tiles foretells its best-profile bytes at kSmallerCeilingShare of the ceiling
// or more. Those bytes are the ceiling of the best-profile encodes from then on, so one foretold not
// to beat them is not made; a passing standard encode under the first ceiling still lands. A whole encode of a picture
// scored on tiles that misses and whose step up is foretold at that share or more asks for it too
// (when it was not asked yet), and steps only where it is foretold under it.
StopOr<std::vector<Candidate>> search_jpeg(ImageEncodeOptions& options, const RgbaImage& image,
                                           const KeptMetadata& kept,
                                           std::optional<size_t> ceiling = std::nullopt,
                                           std::optional<uint32_t> start = std::nullopt,
                                           const SmallerCeiling& smaller = {});

// Quality 100, full chroma, scored against a reference of its own; counted as a probe.
StopOr<Candidate> jpeg_q100_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                      const KeptMetadata& kept);
// The same encode left uncounted (the still conversion counts its fallback itself).
StopOr<Candidate> jpeg_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept);

// Lossless: some candidate; Score: one passes the goal; Bytes W: one is at most W.
bool goal_met(const QualityGoal& goal, const std::vector<Candidate>& candidates);

}  // namespace qm
