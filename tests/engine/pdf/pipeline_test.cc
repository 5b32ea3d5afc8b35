// The PDF engine from bytes to outcome: refusals, failures, the two written forms, cancelling,
// and PDF jobs through the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/size_caps.h"
#include "engine/pdf/object_graph.h"
#include "engine/pdf/pdf_engine.h"
#include "engine/pdf/pdf_pipeline.h"
#include "engine/pdf/qpdf_glue.h"
#include "engine/pdf/rewrite_passes.h"
#include "engine/pdf/image_stream.h"
#include "support/pdf_fixture.h"
#include "platform/deflate.h"
#include "support/runs_fixture.h"
#include "support/engine_job.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm::pdf {
namespace {

namespace fs = std::filesystem;
using test::PdfMaker;

// A page of text whose content is stored uncompressed, and an embedded font file.
std::string text_pdf(int pages = 3, std::string_view version = "") {
  PdfMaker m;
  QPDFObjectHandle font = m.stream(std::string(3000, 'F'), "<< /Length1 3000 >>");
  for (int i = 0; i < pages; ++i) {
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Font << /F1 << /Type /Font /Subtype /TrueType >> >> >>");
    res.getKey("/Font").getKey("/F1").replaceKey("/FontFile2", font);
    std::string content;
    for (int line = 0; line < 60; ++line)
      content += "BT /F1 10 Tf 72 " + std::to_string(700 - line * 10) + " Td (line of text) Tj ET\n";
    m.page(content, res);
  }
  return m.write(false, std::string(version));
}

std::string with_xmp(int part) {
  PdfMaker m;
  m.page(std::string(5000, ' ') + "BT ET");
  m.root().replaceKey("/Metadata",
                      m.stream("<x:xmpmeta><rdf:Description pdfaid:part=\"" + std::to_string(part) +
                                   "\"/></x:xmpmeta>",
                               "<< /Type /Metadata /Subtype /XML >>"));
  return m.write(false, "1.4");
}

// Object streams hide every dictionary's text, so only the object-level signature test sees them.
std::string with_object(std::string_view object_text, bool as_stream) {
  PdfMaker m;
  m.page(std::string(5000, ' ') + "BT ET");
  QPDFObjectHandle o = as_stream ? m.stream("data", object_text) : m.indirect(object_text);
  m.root().replaceKey("/Extra", o);
  return m.write(true);
}

std::string encrypted(const std::string& plain, const char* user) {
  test::TempDir dir;
  test::write_file(dir / "in.pdf", plain);
  const std::string cmd = "qpdf --encrypt '" + std::string(user) + "' owner 256 -- '" +
                          (dir / "in.pdf").string() + "' '" + (dir / "out.pdf").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return test::read_file(dir / "out.pdf");
}

StopOr<PdfRewrite> rewrite(const std::string& bytes, const CancelToken& cancel = CancelToken(),
                           ProgressForwarder progress = [](Phase, double) {}) {
  return pdf_rewrite(bytes, PdfQualitySettings{}, cancel, progress);
}

std::string outcome_text(const StopOr<PdfRewrite>& r) {
  if (r.ok()) return "done";
  const Stop& s = r.error();
  switch (s.kind) {
    case Stop::Kind::cancelled: return "cancelled";
    case Stop::Kind::failed: return "failed " + std::string(error_code_name(s.error.code)) + ": " + s.error.message;
    case Stop::Kind::skipped: return "skipped " + s.reason + ": " + s.message;
  }
  return "";
}

// `pages` empty pages written by hand, so that large documents stay quick to make; the trailer
// states `stated` objects when given.
std::string many_pages_pdf(int pages, std::optional<uint64_t> stated = std::nullopt) {
  test::HandWrittenPdf pdf;
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
  pdf.object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) pdf.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
  return pdf.finish(stated);
}

TEST(PdfPipeline, ADocumentStatingTooManyObjectsIsRefusedBeforeParsing) {
  EXPECT_EQ(outcome_text(rewrite(many_pages_pdf(2, kMaxPdfObjects + 1))),
            "failed engine_failed: this PDF has too many objects to process (" +
                std::to_string(kMaxPdfObjects + 1) + "; the limit is " + std::to_string(kMaxPdfObjects) + ")");
}

TEST(PdfPipeline, QpdfReadsStopOnTheTokenAndTheBudget) {
  const std::string big = many_pages_pdf(20000);
  {
    CancelToken token;
    PdfWorkFuse fuse(&token, UINT64_MAX);
    auto doc = load_pdf(big, &fuse);
    ASSERT_TRUE(doc.ok());
    // Listing the objects of a large document reads none of them.
    const auto ids = all_object_ids(**doc);
    EXPECT_EQ(ids.size(), 20002u);
    EXPECT_FALSE(fuse.stopped());
    token.cancel();
    // Whatever qpdf makes of a read that throws, the walk ends and the fuse says why.
    (void)run_guarded([&] {
      for (const ObjId& id : ids) (void)(*doc)->getObject(id).isDictionary();
    });
    EXPECT_EQ(fuse.state(), PdfWorkFuse::State::cancelled);
  }
  {
    PdfWorkFuse fuse(nullptr, 100'000);  // less than the file
    auto doc = load_pdf(big, &fuse);
    if (doc.ok()) (void)run_guarded([&] { (void)(*doc)->getAllPages(); });
    EXPECT_EQ(fuse.state(), PdfWorkFuse::State::over_budget);
  }
}

// Work on objects already read reads nothing more, so only the fuse's own steps can stop it: the
// graph walk and the writing of a document of 20,000 pages read whole before the token is set.
TEST(PdfPipeline, WorkOnReadObjectsStopsOnTheTokenAndTheStepBudget) {
  const std::string big = many_pages_pdf(300);
  const auto read_whole = [](QPDF& doc) {
    ASSERT_FALSE(run_guarded([&] {
      for (const ObjId& id : all_object_ids(doc)) (void)doc.getObject(id).isDictionary();
    }));
  };
  const std::function<void(QPDF&, PdfWorkFuse&)> steps[] = {
      [](QPDF& doc, PdfWorkFuse& fuse) { (void)reachable_objects(doc, &fuse); },
      [](QPDF& doc, PdfWorkFuse& fuse) {
        EXPECT_FALSE(write_pdf(doc, false, &fuse).ok());
      },
      [](QPDF& doc, PdfWorkFuse& fuse) { (void)page_dictionaries(doc, &fuse); },
      [](QPDF& doc, PdfWorkFuse& fuse) { (void)pages_with_oversized_images(doc, &fuse); },
      [](QPDF& doc, PdfWorkFuse& fuse) { (void)collect_protected_objects(doc, &fuse); },
      [](QPDF& doc, PdfWorkFuse& fuse) {
        PdfPassStats stats;
        merge_duplicate_streams(doc, {}, stats, &fuse);
      },
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    CancelToken token;
    PdfWorkFuse fuse(&token, UINT64_MAX);
    auto doc = load_pdf(big, &fuse);
    ASSERT_TRUE(doc.ok());
    read_whole(**doc);
    token.cancel();
    (void)run_guarded([&] { steps[k](**doc, fuse); });
    EXPECT_EQ(fuse.state(), PdfWorkFuse::State::cancelled);

    PdfWorkFuse small(nullptr, UINT64_MAX, 20);  // fewer steps than the pages or the percents
    auto again = load_pdf(big, &small);
    ASSERT_TRUE(again.ok());
    read_whole(**again);
    (void)run_guarded([&] { steps[k](**again, small); });
    EXPECT_EQ(small.state(), PdfWorkFuse::State::over_budget);
  }
  // With the budget of a job the same work ends.
  PdfWorkFuse fuse(nullptr, UINT64_MAX);
  auto doc = load_pdf(big, &fuse);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(reachable_objects(**doc, &fuse).size(), 302u);
  EXPECT_TRUE(write_pdf(**doc, false, &fuse).ok());
  EXPECT_FALSE(fuse.stopped());

  // The walks finish within the budget of a job.
  EXPECT_EQ(page_dictionaries(**doc, &fuse).size(), 300u);
  EXPECT_TRUE(pages_with_oversized_images(**doc, &fuse).empty());
  EXPECT_TRUE(collect_protected_objects(**doc, &fuse).empty());
  PdfPassStats stats;
  merge_duplicate_streams(**doc, {}, stats, &fuse);
  EXPECT_FALSE(fuse.stopped());

  // A stop after the passes, set as the job reaches its writing, ends the job as cancelled.
  CancelToken token;
  const auto cancelled = rewrite(big, token, [&](Phase p, double f) {
    if (p == Phase::encode && f >= 0.72) token.cancel();
  });
  EXPECT_EQ(outcome_text(cancelled), "cancelled");
}

// qpdf's own page-tree walk recurses per level and copies a page listed twice: a tree too deep
// or listing too many kids gives no pages before qpdf walks it, and a stop ends the walk.
TEST(PdfPipeline, PageTreeWalkIsBounded) {
  // `levels` Pages nodes in a chain, the last listing one page `copies` times.
  const auto tree = [](int levels, size_t copies) {
    test::HandWrittenPdf pdf;
    pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
    const std::string page = std::to_string(levels + 2) + " 0 R ";
    for (int n = 2; n < 2 + levels; ++n) {
      std::string kids = std::to_string(n + 1) + " 0 R ";
      if (n == levels + 1) {
        kids.clear();
        kids.reserve(page.size() * copies);
        for (size_t i = 0; i < copies; ++i) kids += page;
      }
      pdf.object("<< /Type /Pages /Kids [" + kids + "] /Count 1 >>");
    }
    pdf.object("<< /Type /Page /MediaBox [0 0 10 10] >>");
    return pdf.finish();
  };
  struct Case {
    int levels;
    size_t copies;
    size_t pages;
  } cases[] = {
      {int(kMaxPdfPageTreeDepth), 1, 1},
      {int(kMaxPdfPageTreeDepth) + 1, 1, 0},
      {1, 1000, 1000},
      {1, kMaxPdfPageTreeKids + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string bytes = tree(c.levels, c.copies);
    auto doc = load_pdf(bytes);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(page_dictionaries(**doc).size(), c.pages);
    EXPECT_EQ((*doc)->everCalledGetAllPages(), c.pages > 0);
  }
  CancelToken token;
  token.cancel();
  PdfWorkFuse fuse(&token, UINT64_MAX);
  const std::string copied = tree(1, 1000);
  auto doc = load_pdf(copied);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(run_guarded([&] { (void)page_dictionaries(**doc, &fuse); }));
  EXPECT_EQ(fuse.state(), PdfWorkFuse::State::cancelled);
  EXPECT_FALSE((*doc)->everCalledGetAllPages());
  EXPECT_EQ(outcome_text(rewrite(tree(int(kMaxPdfPageTreeDepth) + 1, 1))),
            "failed engine_failed: this PDF has no readable pages");
}

// The document with its trailer's /Size blanked out (same length, so the offsets stay right): a
// damaged file qpdf reads by rebuilding its cross-reference table.
std::string without_trailer_size(std::string pdf) {
  const size_t key = pdf.find("/Size ", pdf.rfind("trailer"));
  size_t end = key + 6;
  while (end < pdf.size() && std::isdigit(static_cast<unsigned char>(pdf[end]))) ++end;
  pdf.replace(key, end - key, std::string(end - key, ' '));
  return pdf;
}

TEST(PdfPipeline, Outcomes) {
  const std::string text = text_pdf();
  auto first = rewrite(text);
  ASSERT_TRUE(first.ok()) << outcome_text(first);
  const std::string signed_msg = "skipped pdfSigned: signed: rewriting would invalidate the signature";
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;  // prefix
  } cases[] = {
      {"signature in bytes that do not load", "junk /ByteRange [0 1 2 3] /Contents <00>", signed_msg},
      {"Sig dictionary without Contents", with_object("<< /Type /Sig /ByteRange [0 1 2 3] >>", false), signed_msg},
      {"DocTimeStamp dictionary", with_object("<< /Type /DocTimeStamp /ByteRange [0 1 2 3] >>", false), signed_msg},
      {"a stream with ByteRange is no signature", with_object("<< /Type /Sig /ByteRange [0 1 2 3] >>", true), "done"},
      {"user password", encrypted(text, "user"), "skipped pdfEncrypted: password-protected"},
      {"owner password only", encrypted(text, ""), "skipped pdfEncrypted: password-protected"},
      {"garbage", "this is no PDF at all", "failed engine_failed: could not read this PDF: "},
      {"no pages", PdfMaker().write(), "failed engine_failed: this PDF has no readable pages"},
      {"not smaller", first->bytes, "skipped alreadyMinimal: nothing smaller came out"},
      {"a smaller rewrite", text, "done"},
      {"a trailer without /Size", without_trailer_size(text), "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome_text(rewrite(c.bytes));
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << got;
    if (c.outcome.rfind("failed engine_failed: could not read", 0) == 0) {
      EXPECT_GT(got.size(), c.outcome.size());  // qpdf's own text follows
    }
  }
  EXPECT_LT(first->bytes.size(), text.size());
  ASSERT_TRUE(first->score.has_value());
  EXPECT_EQ(*first->score, 100.0);  // the pages render alike
  EXPECT_FALSE(first->downscaled);
}

TEST(PdfPipeline, ALongDocumentSaysItsPagesWereSampled) {
  struct Case {
    int pages;
    bool sampled;
  };
  for (const Case c : {Case{12, false}, Case{13, true}, Case{42, true}}) {
    SCOPED_TRACE(c.pages);
    test::EngineJob job(FileFormat::pdf, FileFormat::pdf, text_pdf(c.pages));
    PdfEngine engine;
    const EngineOutcome out = engine.compress(job.ctx());
    const auto* d = std::get_if<EngineDone>(&out);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->notes, c.sampled ? std::vector<Note>{Note::pagesSampled} : std::vector<Note>{});
  }
}

// Sets the job's token at the first report that `when` accepts; keeps every report.
struct CancellingProgress : JobProgress {
  CancelToken& cancel;
  std::function<bool(Phase, double)> when;
  std::vector<std::pair<Phase, double>> seen;
  CancellingProgress(CancelToken& c, std::function<bool(Phase, double)> w)
      : cancel(c), when(std::move(w)) {}
  void report(Phase phase, double f) override {
    seen.emplace_back(phase, f);
    if (when(phase, f)) cancel.cancel();
  }
};

// Pages of photo-like Flate images, a few megabytes.
std::string photo_pages_pdf(int pages) {
  PdfMaker m;
  for (int i = 0; i < pages; ++i) {
    std::string samples(size_t{640} * 480 * 3, '\0');
    uint32_t x = 2463534242u + uint32_t(i);
    for (size_t k = 0; k < samples.size(); ++k) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift32: noise over a gradient
      samples[k] = char(((k % 1920) / 8 + (k / 1920) / 2 + (x & 63)) & 255);
    }
    QPDFObjectHandle image = m.stream(zlib_compress_best(samples),
                                      "<< /Type /XObject /Subtype /Image /Width 640 /Height 480 "
                                      "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode >>");
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /XObject << >> >>");
    res.getKey("/XObject").replaceKey("/Im", image);
    m.page("q 480 0 0 360 0 0 cm /Im Do Q", res);
  }
  return m.write();
}

TEST(PdfPipeline, AStopEndsTheJobAtEveryStep) {
  const std::string big = photo_pages_pdf(4);
  ASSERT_GT(big.size(), 1'000'000u);
  struct Case {
    const char* when;
    std::function<bool(Phase, double)> at;
  } cases[] = {
      {"while loading", [](Phase p, double f) { return p == Phase::analyze && f > 0; }},
      {"in the image pass", [](Phase p, double) { return p == Phase::search; }},
      {"at the second image", [](Phase p, double f) { return p == Phase::search && f > 0.06; }},
      {"while writing", [](Phase p, double f) { return p == Phase::encode && f >= 0.8; }},
      {"in the render check", [](Phase p, double) { return p == Phase::verify; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    test::EngineJob job(FileFormat::pdf, FileFormat::pdf, big);
    job.recipe.quality.mode = QualityMode::smaller;
    CancellingProgress progress(job.cancel, c.at);
    JobContext ctx{job.item, job.plan,  job.recipe,  job.tmp,  job.scratch,
                   job.cancel, progress, *job.fx.roots, job.tools};
    const EngineOutcome out = PdfEngine().compress(ctx);
    EXPECT_TRUE(job.cancel.is_cancelled());
    EXPECT_TRUE(std::holds_alternative<EngineCancelled>(out));
    // Nothing is reported once the stop is seen at the next step.
    const auto first = std::find_if(progress.seen.begin(), progress.seen.end(),
                                    [&](const auto& r) { return c.at(r.first, r.second); });
    ASSERT_NE(first, progress.seen.end());
    EXPECT_EQ(first + 1, progress.seen.end());
    EXPECT_EQ(test::read_file(job.item.path), big);
    EXPECT_FALSE(fs::exists(job.tmp));
    EXPECT_FALSE(fs::exists(job.scratch));
  }
}

TEST(PdfPipeline, PdfaOneStaysClassicAndOthersGoCompact) {
  auto a1 = rewrite(with_xmp(1));
  ASSERT_TRUE(a1.ok()) << outcome_text(a1);
  EXPECT_TRUE(a1->bytes.rfind("%PDF-1.4", 0) == 0);
  EXPECT_EQ(a1->bytes.find("/ObjStm"), std::string::npos);
  EXPECT_NE(a1->bytes.find("\nxref\n"), std::string::npos);

  auto a2 = rewrite(with_xmp(2));
  ASSERT_TRUE(a2.ok()) << outcome_text(a2);
  EXPECT_TRUE(a2->bytes.rfind("%PDF-1.5", 0) == 0);
  EXPECT_NE(a2->bytes.find("/ObjStm"), std::string::npos);

  auto newer = rewrite(text_pdf(1, "1.7"));
  ASSERT_TRUE(newer.ok()) << outcome_text(newer);
  EXPECT_TRUE(newer->bytes.rfind("%PDF-1.7", 0) == 0);
}

TEST(PdfPipeline, CancelDuringRecompressionWritesNothing) {
  const std::string text = text_pdf();
  CancelToken cancel;
  std::vector<double> seen;
  auto r = rewrite(text, cancel, [&](Phase phase, double f) {
    seen.push_back(f);
    if (phase == Phase::encode && f == 0.72) cancel.cancel();
  });
  EXPECT_EQ(outcome_text(r), "cancelled");
  EXPECT_EQ(seen, (std::vector<double>{0.05, 0.7, 0.72}));

  // Through the engine: cancelled and no output file.
  test::QueueFixture fx;
  const fs::path in = fx.dir / "doc.pdf";
  test::write_file(in, text);
  Item item;
  item.id = "i1";
  item.path = in.string();
  item.format = FileFormat::pdf;
  item.size = text.size();
  Plan plan;
  plan.target_format = FileFormat::pdf;
  plan.target_ext = "pdf";
  Recipe recipe;
  const fs::path tmp = fx.dir / ".doc.tmp";
  const fs::path scratch = fx.dir / "scratch";
  CancelToken token;
  ProgressReporter progress{fx.queue, "i1", std::chrono::steady_clock::now()};
  ToolContext tools = tool_context_new(EngineLocator{}, fx.roots);
  JobContext ctx{item, plan, recipe, tmp, scratch, token, progress, *fx.roots, tools};
  PdfEngine engine;
  EXPECT_EQ(engine.name(), "pdf");
  EXPECT_FALSE(engine.is_heavy(item, plan));
  item.size = 209'715'200;
  EXPECT_TRUE(engine.is_heavy(item, plan));

  EngineOutcome done = engine.compress(ctx);
  ASSERT_TRUE(std::holds_alternative<EngineDone>(done));
  const EngineDone& d = std::get<EngineDone>(done);
  EXPECT_EQ(d.output, tmp);
  EXPECT_EQ(d.ext, "pdf");
  EXPECT_TRUE(d.notes.empty());
  ASSERT_TRUE(d.score.has_value());
  EXPECT_EQ(d.score->value, 100.0);
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(d.format, FileFormat::pdf);
  EXPECT_LT(fs::file_size(tmp), text.size());
  fs::remove(tmp);

  token.cancel();
  EXPECT_TRUE(std::holds_alternative<EngineCancelled>(engine.compress(ctx)));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(PdfHarness, PdfJobsRunThroughTheRealEngine) {
  test::TempDir dir;
  const fs::path big = dir / "in" / "text.pdf";
  const fs::path bad = dir / "in" / "broken.pdf";
  const std::string text = text_pdf(20);
  test::write_file(big, text);
  test::write_file(bad, "%PDF-1.4\nnothing else\n");
  const nlohmann::json list = test::run_paths(dir.path(), {big.string(), bad.string()});
  ASSERT_TRUE(list.is_object());
  std::map<std::string, nlohmann::json> by_name, results;
  for (const auto& item : list["items"]) by_name[item["name"]] = item;
  for (const auto& r : list["results"]) results[r["id"]] = r;
  ASSERT_EQ(results.size(), 2u) << list.dump();
  const auto& done = results[by_name["text.pdf"]["id"]];
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  EXPECT_LT(fs::file_size(big), text.size());
  const auto& failed = results[by_name["broken.pdf"]["id"]];
  EXPECT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_TRUE(failed["message"].get<std::string>().rfind("could not read this PDF: ", 0) == 0)
      << failed.dump();
}

}  // namespace
}  // namespace qm::pdf
