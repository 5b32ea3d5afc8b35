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

RepackOutcome repack_office(std::string_view bytes, FileFormat format, const Quality& quality,
                            const CancelToken& cancel, JobProgress& progress,
                            const NestedJobContext& nested, const RepackSettings& settings) {
  // An encrypted Office document is an OLE compound file, not a ZIP archive.
  if (bytes.substr(0, kOleSignature.size()) == kOleSignature)
    return Stop::skip("officeEncrypted", "password-protected");
  progress.report(Phase::analyze, 0.02);

  auto opened = zip::ZipReader::open(bytes);
  if (!opened.ok()) return failed("could not read this file as a ZIP: " + opened.error().message);
  const zip::ZipReader& reader = *opened;

  for (const auto& e : reader.entries()) {
    const std::string name = zip::decode_entry_name(e.name);
    if (is_signature_part(name))
      return Stop::skip("officeSigned", "signed (" + name +
                                               "): changing the media would invalidate the signature");
  }

  const auto folders = media_folders(format);
  const std::set<std::string> epub_pictures =
      format == FileFormat::epub ? epub_picture_names(reader) : std::set<std::string>{};
  const bool leading_mimetype = has_leading_mimetype(format);

  uint64_t total = 0;
  for (const auto& e : reader.entries()) total += e.compressed_size;
  total = std::max<uint64_t>(total, 1);

  EmbeddedImageSettings image_settings;
  image_settings.target_bytes = quality.target_bytes;
  image_settings.value = quality.value;
  image_settings.mode = quality.mode;
  image_settings.smart_target = settings.smart_target;
  image_settings.smaller_target = settings.smaller_target;
  image_settings.keep_icc = true;
  image_settings.strip = false;
  // A picture's search reports nothing of its own: its cancel polls keep the bar moving.
  ProgressPulse pulse(progress, settings.clock);
  const CancelTest cancel_test = [&cancel, &pulse] {
    pulse.tick();
    return cancel.is_cancelled();
  };
  const ImageCodecs& codecs = settings.codecs ? *settings.codecs : built_in_image_codecs();

  zip::ZipWriter writer;
  writer.set_comment(std::string(reader.comment()));
  std::set<size_t> media, replaced, unread;
  std::optional<double> lowest;
  uint64_t sum = 0;

  for (size_t j = 0; j < reader.size(); ++j) {
    const zip::ZipEntry& e = reader.entry(j);
    if (cancel.is_cancelled()) return Stop::cancel();
    // The new archive is kept only when smaller: it never grows past the original in memory.
    if (writer.size() >= bytes.size())
      return Stop::skip("alreadyMinimal", "nothing smaller came out");
    const uint64_t before = sum;
    sum += e.compressed_size;
    // The entry's share of 0.05..0.85, in compressed bytes: reported where it starts and, once
    // it is written, where it ends.
    const auto share = [total](uint64_t bytes) { return package_progress(bytes, total); };
    progress.report(Phase::search, share(before));
    pulse.begin(Phase::search, share(before), share(sum));
    const auto entry_done = [&] { progress.report(Phase::search, share(sum)); };

    // Entries carried over as they are: not decompressible here, or never inflated because they
    // declare more than the cap.
    const bool undecodable = (e.method != zip::kMethodStored && e.method != zip::kMethodDeflated) ||
                             e.encrypted() ||
                             (e.method != zip::kMethodStored && e.uncompressed_size > settings.inflate_cap) ||
                             inflates_like_a_bomb(e);
    if (undecodable || !is_valid_utf8(e.name) || e.is_directory()) {
      if (undecodable) unread.insert(j);
      if (auto s = writer.copy_raw(reader, j); !s.ok()) return failed(s.error().message);
      entry_done();
      continue;
    }

    const std::string name = e.name;  // valid UTF-8 here
    auto read = reader.read(j, settings.inflate_cap);
    if (!read.ok()) return failed(name + ": " + read.error().message);
    std::string data = std::move(*read);
    bool changed = false;

    const bool is_media =
        std::any_of(folders.begin(), folders.end(),
                    [&](std::string_view f) { return name.rfind(f, 0) == 0; }) ||
        epub_pictures.count(name) != 0;
    if (is_media) {
      media.insert(j);
      const auto kind = sniff_image_kind(data);
      if (kind == "jpeg" || kind == "png" || kind == "webp") {
        const FileFormat hint = kind == "jpeg" ? FileFormat::jpeg
                                : kind == "png" ? FileFormat::png
                                                : FileFormat::webp;
        auto made = compress_embedded_image(data, hint, image_settings, cancel_test, codecs);
        if (!made.ok()) {
          if (made.error().is_cancelled()) return Stop::cancel();
        } else if (auto* r = std::get_if<EmbeddedImageResult>(&*made)) {
          data = std::move(r->bytes);
          changed = true;
          lowest = lowest ? std::min(*lowest, r->score) : r->score;
        }
      } else if (!kind && sniff_media_container(data)) {
        auto made = recompress_embedded_media(nested, j, name, data, quality.mode,
                                              ProgressWeight{before, e.compressed_size, total});
        if (!made.ok()) {
          if (made.error().code == ErrorCode::cancelled) return Stop::cancel();
          return Stop::fail(std::move(made).error());
        }
        if (*made) {
          data = std::move(**made);
          changed = true;
        }
      }
    }

    if (leading_mimetype && j == 0 && name == "mimetype") {
      zip::ZipStatus s = e.method == zip::kMethodStored
                             ? writer.copy_raw(reader, j)
                             : writer.add(new_entry_from(e, zip::kMethodStored), data,
                                          crc32_of(data), data.size());
      if (!s.ok()) return failed(s.error().message);
      entry_done();
      continue;
    }

    std::string stream = deflate_best(data, DeflateWrapper::raw);
    if (stream.size() >= e.compressed_size && !changed) {
      if (auto s = writer.copy_raw(reader, j); !s.ok()) return failed(s.error().message);
      entry_done();
      continue;
    }
    const bool deflate = stream.size() < data.size();
    const uint32_t crc = crc32_of(data);
    auto s = writer.add(new_entry_from(e, deflate ? zip::kMethodDeflated : zip::kMethodStored),
                        deflate ? std::string_view(stream) : std::string_view(data), crc, data.size());
    if (!s.ok()) return failed(name + ": " + s.error().message);
    if (changed) replaced.insert(j);
    entry_done();
  }

  auto finished = writer.finish();
  if (!finished.ok()) return failed(finished.error().message);
  std::string out = std::move(*finished);
  if (cancel.is_cancelled()) return Stop::cancel();
  progress.report(Phase::verify, 0.9);

  const VerifySets sets{replaced, media, unread, leading_mimetype, settings.inflate_cap};
  if (auto finding = verify_office_package(bytes, out, sets))
    return Stop::skip("alreadyMinimal", "safety net: " + *finding);
  if (out.size() >= bytes.size()) return Stop::skip("alreadyMinimal", "nothing smaller came out");
  return RepackDone{std::move(out), lowest};
}

}  // namespace qm::office
