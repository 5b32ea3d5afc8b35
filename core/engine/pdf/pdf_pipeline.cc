#include "engine/pdf/pdf_pipeline.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "engine/pdf/draw_cost.h"
#include "engine/pdf/object_graph.h"
#include "engine/pdf/qpdf_glue.h"
#include "engine/pdf/render_check.h"
#include "engine/pdf/rewrite_passes.h"
#include "engine/pdf/structure_summary.h"
#include "model/quality_goal.h"
#include "platform/free_memory.h"
#include "probe/document_probe.h"
#include "probe/pdf_trailer.h"

namespace qm::pdf {

namespace {

constexpr const char* kSignedMessage = "signed: rewriting would invalidate the signature";

Stop signed_skip() { return Stop::skip("pdfSigned", kSignedMessage); }
Stop encrypted_skip() { return Stop::skip("pdfEncrypted", "password-protected"); }
Stop minimal_skip(std::string message) { return Stop::skip("alreadyMinimal", std::move(message)); }
Stop read_failure(const std::string& text) {
  return Stop::fail(core_error(ErrorCode::engine_failed, "could not read this PDF: " + text));
}
Stop too_many_objects(uint64_t count) {
  return Stop::fail(core_error(
      ErrorCode::engine_failed, "this PDF has too many objects to process (" +
                                    std::to_string(count) + "; the limit is " +
                                    std::to_string(kMaxPdfObjects) + ")"));
}
// The stop of a fuse that ended qpdf's reads: cancelled, or the read budget spent.
Stop fuse_stop(const PdfWorkFuse& fuse) {
  if (fuse.state() == PdfWorkFuse::State::cancelled) return Stop::cancel();
  return Stop::fail(
      core_error(ErrorCode::engine_failed, "this PDF takes too much work to process"));
}
uint64_t read_budget(std::string_view bytes) {
  const uint64_t size = bytes.size();
  return size > (UINT64_MAX - kPdfReadBudgetBase) / kPdfReadBudgetFactor
             ? UINT64_MAX
             : size * kPdfReadBudgetFactor + kPdfReadBudgetBase;
}

// Placed sizes matter only where images may be downscaled.
bool page_walk_needed(const PdfQualitySettings& s) {
  switch (s.quality.mode) {
    case QualityMode::smaller: return true;
    case QualityMode::lossless: return false;
    case QualityMode::custom:
      if (s.quality.value && *s.quality.value >= 100 && !s.quality.target_bytes) return false;
      return s.max_dpi.has_value();
    case QualityMode::smart: return s.max_dpi.has_value();
  }
  return false;
}

// A plain dictionary with ByteRange and either Contents or a Type of Sig or DocTimeStamp. Reads
// every object, each a step of the fuse (which throws once it has stopped).
bool has_signature_dictionary(QPDF& doc, PdfWorkFuse& fuse) {
  for (const ObjId& id : all_object_ids(doc)) {
    fuse.step();
    QPDFObjectHandle o = doc.getObject(id);
    if (!o.isDictionary() || !o.hasKey("/ByteRange")) continue;
    if (o.hasKey("/Contents")) return true;
    QPDFObjectHandle type = o.getKey("/Type");
    if (type.isName() && (type.getName() == "/Sig" || type.getName() == "/DocTimeStamp"))
      return true;
  }
  return false;
}

// Replaces every object the trailer no longer reaches (object and cross-reference streams
// aside, which the writer rebuilds) with null; the writer then leaves them out.
uint64_t remove_unreachable(QPDF& doc, PdfWorkFuse& fuse) {
  const std::set<ObjId> reachable = reachable_objects(doc, &fuse);
  uint64_t removed = 0;
  for (const ObjId& id : all_object_ids(doc)) {
    fuse.step();
    if (reachable.count(id)) continue;
    QPDFObjectHandle o = doc.getObject(id);
    if (o.isNull()) continue;
    if (o.isStream()) {
      QPDFObjectHandle type = o.getDict().getKey("/Type");
      if (type.isName() && (type.getName() == "/ObjStm" || type.getName() == "/XRef")) continue;
    }
    doc.replaceObject(id, QPDFObjectHandle::newNull());
    ++removed;
  }
  return removed;
}

}  // namespace

Expected<std::string> write_pdf(QPDF& doc, bool pdfa1, PdfWorkFuse* fuse) {
  auto classic = [&](std::optional<std::string> min_version) -> Expected<std::string> {
    auto out = serialise_pdf(doc, PdfForm::classic, std::move(min_version), fuse);
    if (!out.ok())
      return core_error(ErrorCode::engine_failed, "could not write the PDF: " + out.error().text);
    return std::move(out).value();
  };
  if (pdfa1) return classic(std::nullopt);
  auto compact = serialise_pdf(doc, PdfForm::compact, std::string("1.5"), fuse);
  if (compact.ok()) return std::move(compact).value();
  return classic(std::string("1.5"));
}

std::optional<Stop> low_score_skip(double lowest, const PdfQualitySettings& settings) {
  constexpr ModeTargets net = mode_targets(QualityKind::pdf_net);
  const double threshold =
      quality_target_score(settings.quality, net.smart, net.smaller) - kPdfNetAllowance;
  if (!(lowest < threshold)) return std::nullopt;
  char text[96];
  std::snprintf(text, sizeof text, "safety net: a page scores %.1f < %.1f", lowest, threshold);
  return minimal_skip(text);
}

StopOr<PdfRewrite> pdf_rewrite(std::string_view original, const PdfQualitySettings& settings,
                               const CancelToken& cancel, const ProgressForwarder& progress) {
  if (pdf_has_signature(original)) return signed_skip();
  const auto stated = pdf_stated_object_count(original.size(), [&](uint64_t at, size_t length) {
    return std::string(original.substr(std::min<uint64_t>(at, original.size()), length));
  });
  if (stated && *stated > kMaxPdfObjects) return too_many_objects(*stated);

  // Declared before the document, which reads through it until it goes.
  PdfWorkFuse fuse(&cancel, read_budget(original));
  auto loaded = load_pdf(original, &fuse);
  if (fuse.stopped()) return fuse_stop(fuse);
  if (!loaded.ok()) {
    // qpdf refuses a file that needs a user password while reading its trailer.
    if (loaded.error().password) return encrypted_skip();
    return read_failure(loaded.error().text);
  }
  std::unique_ptr<QPDF> doc = std::move(loaded).value();
  if (cancel.is_cancelled()) return Stop::cancel();
  if (doc->isEncrypted()) return encrypted_skip();
  if (const size_t listed = all_object_ids(*doc).size(); listed > kMaxPdfObjects)
    return too_many_objects(listed);

  std::optional<Stop> stop;
  bool pdfa1 = false;
  PdfStructureSummary before;
  PdfPassStats stats;
  PageImageSizes sizes;
  std::set<uint32_t> unrendered;
  Expected<std::string> written = std::string();
  auto cancelled = [&] {
    if (!cancel.is_cancelled()) return false;
    stop = Stop::cancel();
    return true;
  };

  // Steps through serialisation; a qpdf error escaping a pass ends the run as a read failure.
  auto error = run_guarded([&] {
    if (has_signature_dictionary(*doc, fuse)) {
      stop = signed_skip();
      return;
    }
    // The page tree walked once under the fuse; later page lists are qpdf's kept one.
    (void)page_dictionaries(*doc, &fuse);
    if (cancelled()) return;
    before = pdf_structure_summary(*doc, &cancel);
    if (cancelled()) return;
    if (before.page_count() == 0) {
      stop = Stop::fail(core_error(ErrorCode::engine_failed, "this PDF has no readable pages"));
      return;
    }
    if (cancelled()) return;
    // The render check could not stop inside such a page: the original stays as it is.
    const std::vector<uint32_t> checked = pages_to_render(
        static_cast<uint32_t>(std::min<size_t>(before.page_count(), UINT32_MAX)));
    if (auto heavy = first_page_over_draw_budget(*doc, checked)) {
      stop = minimal_skip("safety net: page " + std::to_string(uint64_t{*heavy} + 1) +
                          " draws too much to be checked");
      return;
    }
    if (cancelled()) return;
    if (page_walk_needed(settings)) sizes = pdf_page_walk(*doc, &cancel);
    progress(Phase::analyze, 0.05);
    if (cancelled()) return;
    pdfa1 = read_pdfa_part(*doc) == 1;
    unrendered = pages_with_oversized_images(*doc, &fuse);
    if ((stop = pdf_image_pass(*doc, sizes, settings, stats, cancel, progress))) return;
    if (cancelled()) return;
    progress(Phase::encode, 0.72);
    const ProtectedSet protected_set = collect_protected_objects(*doc, &fuse);
    merge_duplicate_streams(*doc, protected_set, stats, &fuse);
    stats.unreferenced_removed += remove_unreachable(*doc, fuse);
    if (!pdf_recompress_streams(*doc, protected_set, stats, cancel)) {
      stop = Stop::cancel();
      return;
    }
    if (cancelled()) return;
    progress(Phase::encode, 0.80);
    written = write_pdf(*doc, pdfa1, &fuse);
    cancelled();
  });
  // What qpdf read after a stop may have come back as null objects: nothing it wrote is kept.
  if (fuse.stopped()) return fuse_stop(fuse);
  if (error) return read_failure(*error);
  if (stop) return std::move(*stop);
  if (!written.ok()) return Stop::fail(std::move(written).error());
  // Each document of the checks below is read while no other is held.
  doc.reset();
  release_free_memory();
  if (cancel.is_cancelled()) return Stop::cancel();
  progress(Phase::verify, 0.82);

  PdfRewrite result;
  result.bytes = std::move(written).value();
  // An output no smaller is never kept: neither check is worth its reading.
  if (result.bytes.size() >= original.size()) return minimal_skip("nothing smaller came out");
  {
    PdfWorkFuse again_fuse(&cancel, read_budget(result.bytes));
    auto again = load_pdf(result.bytes, &again_fuse);
    if (cancel.is_cancelled()) return Stop::cancel();
    if (!again.ok())
      return minimal_skip("the rewritten PDF did not parse again (" + again.error().text + ")");
    PdfStructureSummary after;
    auto e = run_guarded([&] {
      (void)page_dictionaries(**again, &again_fuse);
      after = pdf_structure_summary(**again, &cancel);
    });
    if (again_fuse.stopped()) return fuse_stop(again_fuse);
    if (e) return minimal_skip("the rewritten PDF did not parse again (" + *e + ")");
    if (cancel.is_cancelled()) return Stop::cancel();
    if (auto changed = pdf_structure_changed(before, after))
      return minimal_skip("safety net: " + *changed);
  }
  release_free_memory();
  if (cancel.is_cancelled()) return Stop::cancel();
  auto lowest = pdf_render_check(original, result.bytes,
                                 static_cast<uint32_t>(std::min<size_t>(before.page_count(), UINT32_MAX)),
                                 cancel, progress, unrendered);
  if (!lowest.ok()) {
    Stop s = std::move(lowest).error();
    if (s.is_cancelled() || s.kind != Stop::Kind::failed) return s;
    return minimal_skip("safety net: " + std::string(error_code_name(s.error.code)) + ": " +
                        s.error.message);
  }
  if (auto low = low_score_skip(*lowest, settings)) return std::move(*low);
  result.score = *lowest;
  result.pages_sampled = pages_to_render(static_cast<uint32_t>(
                             std::min<size_t>(before.page_count(), UINT32_MAX)))
                             .size() < before.page_count();
  result.downscaled = stats.image.downscaled > 0;
  return result;
}

}  // namespace qm::pdf
