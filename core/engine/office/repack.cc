#include "engine/office/repack.h"

#include <algorithm>
#include <set>

#include "base/lossy_utf8.h"
#include "engine/image/embedded.h"
#include "engine/office/media_sniff.h"
#include "engine/office/package_xml.h"
#include "engine/office/verify_package.h"
#include "fs/zip/zip_format.h"
#include "fs/zip/zip_name.h"
#include "fs/zip/zip_writer.h"
#include "probe/document_probe.h"
#include "platform/deflate.h"

namespace qm::office {

namespace {

constexpr std::string_view kOleSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

Stop failed(std::string message) {
  return Stop::fail(core_error(ErrorCode::engine_failed, std::move(message)));
}

zip::NewEntry new_entry_from(const zip::ZipEntry& e, uint16_t method) {
  zip::NewEntry n;
  n.name = e.name;
  n.method = method;
  if (zip::valid_dos_time(e.dos_time, e.dos_date)) {
    n.dos_time = e.dos_time;
    n.dos_date = e.dos_date;
  }
  n.made_by = e.made_by;
  n.external_attrs = e.external_attrs;
  n.utf8_flag = (e.flags & zip::kFlagUtf8) != 0;
  n.zip64 = e.compressed_size >= zip::kMax32 || e.uncompressed_size >= zip::kMax32;
  n.local_extra = e.local_extra;
  n.central_extra = e.extra;
  n.comment = e.comment;
  return n;
}

// What happened to one media entry's data.
enum class MediaStep { kept, replaced, cancelled };

// Far beyond what real content compresses to (kMaxInflateRatio): never inflated.
bool inflates_like_a_bomb(const zip::ZipEntry& e) {
  return e.method != zip::kMethodStored && e.uncompressed_size > kInflateRatioFloor &&
         e.uncompressed_size / std::max<uint64_t>(e.compressed_size, 1) > kMaxInflateRatio;
}

}  // namespace

std::vector<std::string_view> media_folders(FileFormat format) {
  switch (format) {
    case FileFormat::docx: return {"word/media/"};
    case FileFormat::pptx: return {"ppt/media/"};
    case FileFormat::xlsx: return {"xl/media/"};
    case FileFormat::odt:
    case FileFormat::ods:
    case FileFormat::odp: return {"Pictures/", "media/"};
    default: return {};
  }
}

bool has_leading_mimetype(FileFormat format) {
  return format == FileFormat::epub || format == FileFormat::odt || format == FileFormat::ods ||
         format == FileFormat::odp;
}

namespace {

// Where the analysis and the check of the new archive start in the job's progress.
constexpr double kAnalyzeFrom = 0.02, kVerifyFrom = 0.9;

// A signed package is left alone: changing its media would break the signature.
std::optional<Stop> signed_refusal(const zip::ZipReader& reader) {
  for (const auto& e : reader.entries()) {
    const std::string name = zip::decode_entry_name(e.name);
    if (is_signature_part(name))
      return Stop::skip("officeSigned",
                        "signed (" + name + "): changing the media would invalidate the signature");
  }
  return std::nullopt;
}

EmbeddedImageSettings picture_settings(const Quality& quality, const RepackSettings& settings) {
  EmbeddedImageSettings s;
  s.target_bytes = quality.target_bytes;
  s.value = quality.value;
  s.mode = quality.mode;
  s.smart_target = settings.smart_target;
  s.smaller_target = settings.smaller_target;
  s.keep_icc = true;
  s.strip = false;
  return s;
}

// Entries carried over as they are: not decompressible here, or never inflated because they
// declare more than the cap.
bool undecodable(const zip::ZipEntry& e, uint64_t inflate_cap) {
  return (e.method != zip::kMethodStored && e.method != zip::kMethodDeflated) || e.encrypted() ||
         (e.method != zip::kMethodStored && e.uncompressed_size > inflate_cap) ||
         inflates_like_a_bomb(e);
}

// One pass over a package's entries into a new archive.
class PackageRewrite {
 public:
  PackageRewrite(std::string_view bytes, FileFormat format, const zip::ZipReader& reader,
                 const Quality& quality, const CancelToken& cancel, JobProgress& progress,
                 const NestedJobContext& nested, const RepackSettings& settings)
      : bytes_(bytes),
        reader_(reader),
        quality_(quality),
        cancel_(cancel),
        progress_(progress),
        nested_(nested),
        settings_(settings),
        folders_(media_folders(format)),
        epub_pictures_(format == FileFormat::epub ? epub_picture_names(reader, &cancel)
                                                  : std::set<std::string>{}),
        leading_mimetype_(has_leading_mimetype(format)),
        pictures_(picture_settings(quality, settings)),
        // A picture's search reports nothing of its own: its cancel polls keep the bar moving.
        pulse_(progress, settings.clock),
        codecs_(settings.codecs ? *settings.codecs : built_in_image_codecs()) {
    for (const auto& e : reader.entries()) total_ += e.compressed_size;
    total_ = std::max<uint64_t>(total_, 1);
    writer_.set_comment(std::string(reader.comment()));
  }

  RepackOutcome run() {
    for (size_t j = 0; j < reader_.size(); ++j) {
      if (cancel_.is_cancelled()) return Stop::cancel();
      // The new archive is kept only when smaller: it never grows past the original in memory.
      if (writer_.size() >= bytes_.size())
        return Stop::skip("alreadyMinimal", "nothing smaller came out");
      if (auto stop = entry(j)) return std::move(*stop);
    }
    auto finished = writer_.finish();
    if (!finished.ok()) return failed(finished.error().message);
    std::string out = std::move(*finished);
    if (cancel_.is_cancelled()) return Stop::cancel();
    progress_.report(Phase::verify, kVerifyFrom);

    const VerifySets sets{replaced_, media_,   unread_, leading_mimetype_, settings_.inflate_cap,
                          &cancel_};
    auto finding = verify_office_package(bytes_, out, sets);
    if (cancel_.is_cancelled()) return Stop::cancel();
    if (finding) return Stop::skip("alreadyMinimal", "safety net: " + *finding);
    if (out.size() >= bytes_.size()) return Stop::skip("alreadyMinimal", "nothing smaller came out");
    return RepackDone{std::move(out), lowest_};
  }

 private:
  // Entry j into the new archive; a stop ends the rewrite.
  std::optional<Stop> entry(size_t j) {
    const zip::ZipEntry& e = reader_.entry(j);
    const uint64_t before = sum_;
    sum_ += e.compressed_size;
    // The entry's share of the search, in compressed bytes: reported where it starts and, once
    // it is written, where it ends.
    progress_.report(Phase::search, share(before));
    pulse_.begin(Phase::search, share(before), share(sum_));
    auto stop = write_entry(j, e, before);
    if (!stop) progress_.report(Phase::search, share(sum_));
    return stop;
  }

  std::optional<Stop> write_entry(size_t j, const zip::ZipEntry& e, uint64_t before) {
    const bool raw = undecodable(e, settings_.inflate_cap);
    if (raw || !is_valid_utf8(e.name) || e.is_directory()) {
      if (raw) unread_.insert(j);
      return copied(j);
    }
    const std::string name = e.name;  // valid UTF-8 here
    auto read = reader_.read(j, settings_.inflate_cap);
    if (cancel_.is_cancelled()) return Stop::cancel();  // a large entry takes a while to inflate
    if (!read.ok()) return failed(name + ": " + read.error().message);
    std::string data = std::move(*read);
    bool changed = false;
    if (is_media(name)) {
      media_.insert(j);
      auto made = recompress(j, e, name, data, before);
      if (!made.ok()) return std::move(made).error();
      changed = *made;
    }
    if (leading_mimetype_ && j == 0 && name == "mimetype") {
      zip::ZipStatus s = e.method == zip::kMethodStored
                             ? writer_.copy_raw(reader_, j)
                             : writer_.add(new_entry_from(e, zip::kMethodStored), data,
                                           crc32_of(data), data.size());
      if (!s.ok()) return failed(s.error().message);
      return std::nullopt;
    }
    std::string stream = deflate_best(data, DeflateWrapper::raw);
    if (cancel_.is_cancelled()) return Stop::cancel();
    if (stream.size() >= e.compressed_size && !changed) return copied(j);
    const bool deflate = stream.size() < data.size();
    const uint32_t crc = crc32_of(data);
    auto s = writer_.add(new_entry_from(e, deflate ? zip::kMethodDeflated : zip::kMethodStored),
                         deflate ? std::string_view(stream) : std::string_view(data), crc,
                         data.size());
    if (!s.ok()) return failed(name + ": " + s.error().message);
    if (changed) replaced_.insert(j);
    return std::nullopt;
  }

  // A media entry's data re-encoded in place: true when it changed.
  StopOr<bool> recompress(size_t j, const zip::ZipEntry& e, const std::string& name,
                          std::string& data, uint64_t before) {
    const auto kind = sniff_image_kind(data);
    if (kind == "jpeg" || kind == "png" || kind == "webp") {
      const FileFormat hint = kind == "jpeg" ? FileFormat::jpeg
                              : kind == "png" ? FileFormat::png
                                              : FileFormat::webp;
      const CancelTest cancel_test = [this] {
        pulse_.tick();
        return cancel_.is_cancelled();
      };
      auto made = compress_embedded_image(data, hint, pictures_, cancel_test, codecs_);
      if (!made.ok()) {
        if (made.error().is_cancelled()) return Stop::cancel();
      } else if (auto* r = std::get_if<EmbeddedImageResult>(&*made)) {
        data = std::move(r->bytes);
        lowest_ = lowest_ ? std::min(*lowest_, r->score) : r->score;
        return true;
      }
    } else if (!kind && sniff_media_container(data)) {
      auto made = recompress_embedded_media(nested_, j, name, data, quality_.mode,
                                            ProgressWeight{before, e.compressed_size, total_});
      if (!made.ok()) {
        if (made.error().code == ErrorCode::cancelled) return Stop::cancel();
        return Stop::fail(std::move(made).error());
      }
      if (*made) {
        data = std::move(**made);
        return true;
      }
    }
    return false;
  }

  bool is_media(const std::string& name) const {
    return std::any_of(folders_.begin(), folders_.end(),
                       [&](std::string_view f) { return name.rfind(f, 0) == 0; }) ||
           epub_pictures_.count(name) != 0;
  }

  std::optional<Stop> copied(size_t j) {
    if (auto s = writer_.copy_raw(reader_, j); !s.ok()) return failed(s.error().message);
    return std::nullopt;
  }

  double share(uint64_t bytes) const { return package_progress(bytes, total_); }

  std::string_view bytes_;
  const zip::ZipReader& reader_;
  const Quality& quality_;
  const CancelToken& cancel_;
  JobProgress& progress_;
  const NestedJobContext& nested_;
  const RepackSettings& settings_;
  const std::vector<std::string_view> folders_;
  const std::set<std::string> epub_pictures_;
  const bool leading_mimetype_;
  const EmbeddedImageSettings pictures_;
  ProgressPulse pulse_;
  const ImageCodecs& codecs_;
  zip::ZipWriter writer_;
  std::set<size_t> media_, replaced_, unread_;
  std::optional<double> lowest_;
  uint64_t total_ = 0, sum_ = 0;
};

}  // namespace

RepackOutcome repack_office(std::string_view bytes, FileFormat format, const Quality& quality,
                            const CancelToken& cancel, JobProgress& progress,
                            const NestedJobContext& nested, const RepackSettings& settings) {
  // An encrypted Office document is an OLE compound file, not a ZIP archive.
  if (bytes.substr(0, kOleSignature.size()) == kOleSignature)
    return Stop::skip("officeEncrypted", "password-protected");
  progress.report(Phase::analyze, kAnalyzeFrom);
  auto opened = zip::ZipReader::open(bytes);
  if (!opened.ok()) return failed("could not read this file as a ZIP: " + opened.error().message);
  if (auto stop = signed_refusal(*opened)) return std::move(*stop);
  return PackageRewrite(bytes, format, *opened, quality, cancel, progress, nested, settings).run();
}

}  // namespace qm::office
