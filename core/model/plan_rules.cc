// plan_item: the decision table, applied in order; the first skip wins.
#include <algorithm>
#include <array>

#include "model/plan.h"
#include "base/same_path.h"

namespace qm {

namespace {

using F = FileFormat;

// Outcome of the per-kind rules: a skip by `engine`, or a candidate plan.
struct Decision {
  std::string engine;
  // When this is set, plan_item reads only it and the engine and ignores the other members.
  std::optional<SkipReason> skip;
  FileFormat target = F::unknown;
  std::optional<std::string> codec;
  std::vector<Note> notes;
  PlanAction action = PlanAction::compress;
};

Decision skip_by(std::string engine, SkipReason reason) {
  Decision d;
  d.engine = std::move(engine);
  d.skip = reason;
  return d;
}

// An unset fact counts as false, so a rule that tests it applies only to a known yes.
bool is_true(const std::optional<bool>& b) { return b.value_or(false); }

// ---- images ----

bool is_writable_image(F f) {
  switch (f) {
    case F::jpeg: case F::png: case F::gif: case F::webp: case F::avif: case F::heic:
    case F::tiff: case F::bmp: case F::svg:
      return true;
    default:
      return false;
  }
}

F image_target(ImageFormatChoice c, F own) {
  switch (c) {
    case ImageFormatChoice::keep: return own;
    case ImageFormatChoice::jpeg: return F::jpeg;
    case ImageFormatChoice::png: return F::png;
    case ImageFormatChoice::webp: return F::webp;
    case ImageFormatChoice::avif: return F::avif;
    case ImageFormatChoice::heic: return F::heic;
  }
  return own;
}

// Applies the rules in a fixed order: gain map, animated GIF to MP4, read-only source, animation,
// transparency. Each later rule sees the target left by the earlier ones, so the order decides
// both target and notes. The action comes last, so a choice that ends in the item's own format
// counts as compress.
Decision plan_image(const Item& item, const Recipe& recipe) {
  const MediaInfo& info = item.info;
  const F own = item.format;
  if (info.hdr == HdrKind::gainmap && (own == F::jpeg || own == F::heic))
    return skip_by("image", SkipReason::hdrGainMap);
  const bool animated = is_true(info.animated);
  // Leaves the image engine, so it returns with its own engine, codec and action. In lossless mode
  // the GIF falls through to the image rules instead.
  if (own == F::gif && animated && recipe.image.animated == AnimatedChoice::mp4 &&
      recipe.quality.mode != QualityMode::lossless) {
    Decision d;
    d.engine = "video";
    d.target = F::mp4;
    d.codec = "h264";
    d.action = PlanAction::convert;
    if (is_true(info.has_alpha)) d.notes.push_back(Note::alphaFlattened);
    return d;
  }
  Decision d;
  d.engine = "image";
  d.target = image_target(recipe.image.format, own);
  // These formats are never a target: with the format kept the item is skipped, while with webp
  // chosen it passes and is converted.
  const bool read_only = own == F::jxl || own == F::raw || own == F::psd || own == F::otherImage;
  if (read_only && d.target == own) return skip_by("image", SkipReason::readOnlyFormat);
  // WebP is the one other format an animation may move to: an animated GIF set to avif stays GIF
  // with a note, set to webp it converts. Read-only sources are left out, as going back to their
  // own format would undo the check above.
  if (animated && d.target != F::webp && d.target != own && is_writable_image(own)) {
    d.target = own;
    d.notes.push_back(Note::animatedKeepsFormat);
  }
  // JPEG has no transparency. A HEIC with alpha stays HEIC and so counts as compress, while a TIFF
  // with alpha, or any SVG, goes to PNG. An item the animation rule has put back to GIF or PNG is
  // no longer bound for JPEG and gets no second note.
  if (d.target == F::jpeg && (own == F::svg || is_true(info.has_alpha))) {
    d.target = (own == F::webp || own == F::avif || own == F::heic) ? own : F::png;
    d.notes.push_back(Note::alphaNoJpeg);
  }
  d.action = d.target != own ? PlanAction::convert : PlanAction::compress;
  return d;
}

// ---- video ----

enum class Codec { none, h264, hevc, av1, vp9, gif };

std::string_view codec_word(Codec c) {
  switch (c) {
    case Codec::h264: return "h264";
    case Codec::hevc: return "hevc";
    case Codec::av1: return "av1";
    case Codec::vp9: return "vp9";
    case Codec::gif: return "gif";
    case Codec::none: break;
  }
  return "";
}

// Class of the probed codec name; an absent codec counts as h264.
Codec codec_class(const std::optional<std::string>& codec) {
  if (!codec || *codec == "h264") return Codec::h264;
  if (*codec == "hevc" || *codec == "h265") return Codec::hevc;
  if (*codec == "av1") return Codec::av1;
  // VP8 counts as VP9 when plan_video compares source and result, so a vp8 WebM with format and
  // codec left alone is planned as compress. Names without a class, such as mpeg4, give none.
  if (*codec == "vp9" || *codec == "vp8") return Codec::vp9;
  return Codec::none;
}

bool plays_natively(F container, Codec c) {
  // Decides whether a kept container can stay when a codec is requested. MOV with av1 gives false
  // and the item moves to MP4, whereas MKV with av1 stays MKV.
  switch (container) {
    case F::mp4: return c == Codec::h264 || c == Codec::hevc || c == Codec::av1;
    case F::mov: return c == Codec::h264 || c == Codec::hevc;
    case F::mkv: return c == Codec::h264 || c == Codec::hevc || c == Codec::av1 || c == Codec::vp9;
    case F::webm: return c == Codec::vp9 || c == Codec::av1;
    default: return false;
  }
}

bool in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Codecs without a class that the container can take over unchanged.
bool carries_unchanged(F container, std::string_view codec) {
  // MP4 lists what it accepts, MOV and MKV what they refuse, so a name on no list passes in the
  // latter two: prores is carried into MOV but not into MP4. plan_video asks this only in lossless
  // mode, for sources without a codec class.
  switch (container) {
    case F::mp4:
      return in(codec, {"mpeg4", "mjpeg", "mpeg2video", "mpeg1video"});
    case F::mov:
      return !in(codec, {"vp8", "vc1", "wmv1", "wmv2", "wmv3", "flv1", "rv10", "rv20", "rv30",
                         "rv40", "theora", "dvvideo"});
    case F::mkv:
      return !in(codec, {"rv10", "rv20", "rv30", "rv40"});
    default:
      return false;
  }
}

Codec requested_codec(const Recipe& recipe) {
  // Lossless ignores the codec choice, since a stream that must stay unchanged cannot take a
  // requested codec. As with automatic, none then means no request, and row_codec goes on to the
  // source's class.
  if (recipe.quality.mode == QualityMode::lossless) return Codec::none;
  switch (recipe.video.codec) {
    case VideoCodecChoice::h264: return Codec::h264;
    case VideoCodecChoice::hevc: return Codec::hevc;
    case VideoCodecChoice::av1: return Codec::av1;
    case VideoCodecChoice::automatic: break;
  }
  return Codec::none;
}

// The codec for a container row: the requested one when the row uses it, else the source class
// when the row keeps it, else the row's default.
Codec row_codec(Codec requested, std::initializer_list<Codec> uses, Codec source,
                std::initializer_list<Codec> keeps, Codec fallback) {
  // In the WebM row, h264 requested for an hevc source fits neither list and gives vp9; av1
  // requested gives av1; no request with an av1 source keeps av1.
  if (requested != Codec::none && std::find(uses.begin(), uses.end(), requested) != uses.end())
    return requested;
  if (std::find(keeps.begin(), keeps.end(), source) != keeps.end()) return source;
  return fallback;
}

Codec mp4_row(Codec requested, Codec source) {
  return row_codec(requested, {Codec::h264, Codec::hevc, Codec::av1}, source,
                   {Codec::h264, Codec::hevc, Codec::av1}, Codec::h264);
}

Decision plan_video(const Item& item, const Recipe& recipe) {
  const MediaInfo& info = item.info;
  const F own = item.format;
  const Codec source = codec_class(info.codec);
  const Codec requested = requested_codec(recipe);
  const bool lossless = recipe.quality.mode == QualityMode::lossless;

  Decision d;
  d.engine = "video";
  Codec codec = Codec::none;
  switch (recipe.video.format) {
    case VideoFormatChoice::keep:
      // Keep holds only for these four containers with a stream of a known class. An AVI, or an
      // MP4 holding mpeg4, takes the MP4 row instead and gets the note.
      if ((own == F::mp4 || own == F::mov || own == F::mkv || own == F::webm) &&
          source != Codec::none) {
        if (requested == Codec::none) {
          d.target = own;
          codec = source;
        } else {
          d.target = plays_natively(own, requested) ? own : F::mp4;
          codec = requested;
        }
      } else {
        d.target = F::mp4;
        d.notes.push_back(Note::legacyToMp4);
        codec = mp4_row(requested, source);
      }
      break;
    case VideoFormatChoice::mp4:
      d.target = F::mp4;
      codec = mp4_row(requested, source);
      break;
    case VideoFormatChoice::mov:
      d.target = F::mov;
      codec = row_codec(requested, {Codec::h264, Codec::hevc}, source, {Codec::h264, Codec::hevc},
                        Codec::h264);
      break;
    case VideoFormatChoice::mkv:
      d.target = F::mkv;
      codec = row_codec(requested, {Codec::h264, Codec::hevc, Codec::av1}, source,
                        {Codec::h264, Codec::hevc, Codec::av1, Codec::vp9}, Codec::h264);
      break;
    case VideoFormatChoice::webm:
      d.target = F::webm;
      codec = row_codec(requested, {Codec::av1}, source, {Codec::vp9, Codec::av1}, Codec::vp9);
      break;
    case VideoFormatChoice::gif:
      d.target = F::gif;
      codec = Codec::gif;
      break;
    case VideoFormatChoice::audio:
      return {};  // handled by the caller
  }

  if (lossless && codec != Codec::gif) {
    // An absent codec counts as h264, so a source of none means that info.codec has a value to
    // dereference. An H.264 MKV set to WebM gets vp9 from its row, differs from its source and is
    // skipped.
    const bool keeps = source != Codec::none ? codec == source
                                             : carries_unchanged(d.target, *info.codec);
    if (!keeps) return skip_by("video", SkipReason::needsReencode);
  }
  const bool hdr_video = info.hdr == HdrKind::hlg || info.hdr == HdrKind::pq ||
                         info.hdr == HdrKind::dolbyVision;
  // Has to run before d.codec and the action are set, as both need the final codec: for an HDR
  // HEVC file in MP4 with h264 requested, codec returns to hevc, equals the source, and the action
  // is compress.
  if (codec == Codec::h264 && hdr_video) {
    codec = Codec::hevc;
    d.notes.push_back(Note::hevcForHdr);
  }
  if (codec == Codec::av1 && source != Codec::av1) d.notes.push_back(Note::av1Playback);
  if (info.hdr == HdrKind::dolbyVision && (!lossless || codec == Codec::gif))
    d.notes.push_back(Note::dolbyVisionLost);
  d.codec = std::string(codec_word(codec));
  // A source without a class is a conversion even when the container stays, and so is GIF output,
  // since codec_class never returns gif.
  d.action = (d.target == own && source != Codec::none && codec == source) ? PlanAction::compress
                                                                            : PlanAction::convert;
  return d;
}

// ---- audio ----

// Canonical name of a probed audio codec name, or none.
std::optional<std::string> canonical_audio(const std::optional<std::string>& codec) {
  // Folds name variants into the codec words that AudioTarget uses, so the two can be compared:
  // mp3float becomes mp3 and pcm_s16le becomes pcm. Other names, such as ape, give none and have
  // to be judged by the raw name.
  if (!codec) return std::nullopt;
  const std::string& c = *codec;
  if (c == "mp3" || c == "mp3float") return "mp3";
  if (c == "aac" || c == "aac_at") return "aac";
  if (c == "alac" || c == "flac" || c == "opus" || c == "vorbis") return c;
  if (c.rfind("pcm_", 0) == 0) return "pcm";
  return std::nullopt;
}

}  // namespace

bool is_lossless_audio_codec(std::string_view c) {
  return in(c, {"flac", "alac", "ralf", "ape", "wavpack", "tak", "tta", "truehd", "mlp",
                "shorten", "mp4als", "wmalossless", "s302m"}) ||
         c.rfind("pcm_", 0) == 0 || c.rfind("dsd_", 0) == 0;
}

namespace {

struct AudioTarget {
  F format;
  std::string_view codec;
};

std::optional<AudioTarget> chosen_audio_target(AudioFormatChoice c) {
  switch (c) {
    case AudioFormatChoice::m4a: return AudioTarget{F::m4a, "aac"};
    case AudioFormatChoice::mp3: return AudioTarget{F::mp3, "mp3"};
    case AudioFormatChoice::opus: return AudioTarget{F::opus, "opus"};
    case AudioFormatChoice::flac: return AudioTarget{F::flac, "flac"};
    case AudioFormatChoice::alac: return AudioTarget{F::m4a, "alac"};
    case AudioFormatChoice::wav: return AudioTarget{F::wav, "pcm"};
    case AudioFormatChoice::keep: break;
  }
  return std::nullopt;
}

// Audio without a native target: alac stays in m4a, other lossless audio goes to FLAC, the rest
// to AAC in m4a.
AudioTarget legacy_audio_target(const std::optional<std::string>& codec, Decision& d) {
  const auto canonical = canonical_audio(codec);
  // alac is tested first because it is also on the lossless list and would otherwise go to FLAC.
  // An absent codec ends in the AAC case.
  if (codec && canonical == "alac") {
    d.notes.push_back(Note::legacyToM4a);
    return {F::m4a, "alac"};
  }
  if (codec && is_lossless_audio_codec(*codec)) {
    d.notes.push_back(Note::legacyToFlac);
    return {F::flac, "flac"};
  }
  d.notes.push_back(Note::legacyToM4a);
  return {F::m4a, "aac"};
}

// Lossless runs cannot turn one lossy codec into another.
bool needs_reencode(const Recipe& recipe, std::string_view target_codec,
                    const std::optional<std::string>& codec) {
  // An absent codec never blocks. In lossless mode mp3float to mp3 compares equal and passes,
  // vorbis to opus differs and is refused, and aac to flac passes because the target is not lossy.
  // A name without a canonical form is compared as it is.
  if (recipe.quality.mode != QualityMode::lossless || !codec) return false;
  if (!in(target_codec, {"aac", "mp3", "opus"})) return false;
  return canonical_audio(codec).value_or(*codec) != target_codec;
}

// In lossless mode the audio engine writes a lossless source bound for m4a as ALAC.
void lossless_m4a_is_alac(const Recipe& recipe, const std::optional<std::string>& codec,
                          AudioTarget& target) {
  // Must run before needs_reencode: a pcm source bound for aac in m4a becomes alac here and
  // passes, where aac would have been refused.
  if (recipe.quality.mode == QualityMode::lossless && target.format == F::m4a &&
      target.codec == "aac" && codec && is_lossless_audio_codec(*codec))
    target.codec = "alac";
}

Decision plan_video_to_audio(const Item& item, const Recipe& recipe) {
  const MediaInfo& info = item.info;
  if (info.has_audio == false) return skip_by("audio", SkipReason::noAudio);
  Decision d;
  d.engine = "audio";
  std::optional<AudioTarget> target = chosen_audio_target(recipe.audio.format);
  if (!target) {
    const auto canonical = canonical_audio(info.audio_codec);
    // Taking the absent codec first lets the is_lossless_audio_codec branch dereference
    // info.audio_codec.
    if (!info.audio_codec || canonical == "aac") target = AudioTarget{F::m4a, "aac"};
    else if (canonical == "mp3") target = AudioTarget{F::mp3, "mp3"};
    else if (canonical == "pcm") target = AudioTarget{F::wav, "pcm"};
    else if (canonical == "alac") target = AudioTarget{F::m4a, "alac"};
    else if (canonical == "opus") target = AudioTarget{F::opus, "opus"};
    else if (canonical == "flac") target = AudioTarget{F::flac, "flac"};
    else if (is_lossless_audio_codec(*info.audio_codec)) {
      target = AudioTarget{F::flac, "flac"};
      d.notes.push_back(Note::legacyToFlac);
    } else {
      target = AudioTarget{F::m4a, "aac"};
      d.notes.push_back(Note::legacyToM4a);
    }
  }
  lossless_m4a_is_alac(recipe, info.audio_codec, *target);
  if (needs_reencode(recipe, target->codec, info.audio_codec))
    return skip_by("audio", SkipReason::needsReencode);
  d.target = target->format;
  d.codec = std::string(target->codec);
  d.action = PlanAction::convert;
  return d;
}

Decision plan_audio(const Item& item, const Recipe& recipe) {
  const std::optional<std::string>& codec = item.info.codec;
  const auto canonical = canonical_audio(codec);
  Decision d;
  d.engine = "audio";
  std::optional<AudioTarget> target = chosen_audio_target(recipe.audio.format);
  if (!target) {
    switch (item.format) {
      case F::mp3: target = AudioTarget{F::mp3, "mp3"}; break;
      case F::m4a: target = AudioTarget{F::m4a, canonical == "alac" ? "alac" : "aac"}; break;
      case F::wav: target = AudioTarget{F::wav, "pcm"}; break;
      case F::aiff: target = AudioTarget{F::aiff, "pcm"}; break;
      case F::flac: target = AudioTarget{F::flac, "flac"}; break;
      case F::opus: target = AudioTarget{F::opus, "opus"}; break;
      case F::ogg:
        target = AudioTarget{F::opus, "opus"};
        d.notes.push_back(Note::legacyToOpus);
        break;
      default:  // aac, wma, caf, otherAudio, and sound-only files in a video container
        target = legacy_audio_target(codec, d);
        break;
    }
  }
  lossless_m4a_is_alac(recipe, codec, *target);
  if (needs_reencode(recipe, target->codec, codec))
    return skip_by("audio", SkipReason::needsReencode);
  d.target = target->format;
  d.codec = std::string(target->codec);
  // The same format alone does not make it compress: an m4a holding mp3, with the format kept, is
  // planned as aac and so converts. A codec that is absent or has no canonical name cannot be
  // compared and counts as compress.
  if (d.target != item.format) d.action = PlanAction::convert;
  else d.action = (!canonical || *canonical == target->codec) ? PlanAction::compress
                                                              : PlanAction::convert;
  return d;
}

// ---- documents ----

Decision plan_document(const Item& item) {
  const bool pdf = item.format == F::pdf;
  const std::string engine = pdf ? "pdf" : "office";
  // Encryption is tested before the signature, so a document with both reports the encryption.
  if (is_true(item.info.encrypted))
    return skip_by(engine, pdf ? SkipReason::pdfEncrypted : SkipReason::officeEncrypted);
  if (is_true(item.info.is_signed))
    return skip_by(engine, pdf ? SkipReason::pdfSigned : SkipReason::officeSigned);
  Decision d;
  d.engine = engine;
  d.target = item.format;
  d.action = PlanAction::compress;
  return d;
}

}  // namespace

Plan plan_item(const Item& item, const Recipe& recipe, const TakenTest& taken, bool forced) {
  if (!item.supported || item.kind == FileKind::other)
    return skip_plan(item, "none", SkipReason::unsupported);

  Decision d;
  switch (item.kind) {
    case FileKind::document: d = plan_document(item); break;
    case FileKind::image: d = plan_image(item, recipe); break;
    case FileKind::video:
      d = recipe.video.format == VideoFormatChoice::audio ? plan_video_to_audio(item, recipe)
                                                          : plan_video(item, recipe);
      break;
    case FileKind::audio: d = plan_audio(item, recipe); break;
    case FileKind::other: break;
  }
  // Rule skips come before the marker, so a marked file that is also encrypted reports the
  // encryption. forced lifts only the marker skip, not those of the rules.
  if (d.skip) return skip_plan(item, d.engine, *d.skip);
  if (item.marker && !forced) return skip_plan(item, d.engine, SkipReason::alreadyCompressed);

  Plan plan;
  plan.id = item.id;
  plan.action = d.action;
  plan.engine = std::move(d.engine);
  plan.target_format = d.target;
  plan.target_ext = output_ext_for(item, d.target);
  plan.target_codec = std::move(d.codec);
  plan.notes = std::move(d.notes);
  const std::filesystem::path own(item.path);
  // The own path is tested first, so the caller's test is not asked about it, and an empty taken
  // leaves every other name free. The lambda holds own and taken by reference and must not outlive
  // this call.
  const TakenTest planning_taken = [&](const std::filesystem::path& candidate) {
    return same_path(candidate, own) || (taken && taken(candidate));
  };
  auto path = output_path_for(item, recipe.output, plan.target_ext, d.target == item.format,
                              planning_taken);
  // When naming fails, the error is dropped and output_path stays empty; the action and the rest
  // of the plan stand.
  if (path.ok()) plan.output_path = path_text(*path);
  return plan;
}

}  // namespace qm
