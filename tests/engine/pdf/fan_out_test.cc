// PDFs whose form XObjects fan out (each level draws or lists the next one ten times, twelve
// levels deep): the page walk and the render check stay bounded, so every job ends, and a stop
// is honoured.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/pdf/pdf_pipeline.h"
#include "engine/pdf/rewrite_passes.h"
#include "support/pdf_fixture.h"

namespace qm::pdf {
namespace {

using namespace std::chrono_literals;
using test::PdfMaker;

constexpr int kWide = 10;
constexpr int kDeep = 12;
// Only so that a regression fails instead of hanging the suite.
constexpr auto kSafetyTimeout = 300s;

enum class Bomb { draws, scaled_draws, listings };

// Level k draws (or, for `listings`, only lists) level k + 1 ten times; the last level draws a
// 2 × 2 image. `scaled_draws` gives every draw of a level its own scale.
std::string fan_out_pdf(Bomb bomb) {
  PdfMaker m;
  QPDFObjectHandle next =
      m.stream("/Im Do", "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>");
  next.getDict().replaceKey("/Resources", PdfMaker::parse("<< /XObject << >> >>"));
  next.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Im",
                                                                    m.image(2, 2, "abcd"));
  for (int level = kDeep - 1; level >= 0; --level) {
    std::string content;
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    for (int i = 0; i < kWide; ++i) {
      const std::string name = "/X" + std::to_string(i);
      xobjects.replaceKey(name, next);
      if (bomb == Bomb::listings) continue;
      // Prime scales: products of different draws never meet at one scale.
      static constexpr const char* kPrimes[kWide] = {"2", "3", "5", "7", "11", "13", "17",
                                                     "19", "23", "29"};
      const std::string scale = bomb == Bomb::scaled_draws ? kPrimes[i] : "1";
      content += "q " + scale + " 0 0 " + scale + " 0 0 cm " + name + " Do Q\n";
    }
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    QPDFObjectHandle form =
        m.stream(content, "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>");
    form.getDict().replaceKey("/Resources", resources);
    next = form;
  }
  QPDFObjectHandle resources = PdfMaker::parse("<< /XObject << >> >>");
  resources.getKey("/XObject").replaceKey("/F0", next);
  if (bomb == Bomb::listings) {
    // A Type 3 font's resources are listed too.
    QPDFObjectHandle font = PdfMaker::parse("<< /Type /Font /Subtype /Type3 >>");
    font.replaceKey("/Resources", next.getDict().getKey("/Resources"));
    resources.replaceKey("/Font", PdfMaker::parse("<< >>"));
    resources.getKey("/Font").replaceKey("/T3", font);
  }
  m.page(bomb == Bomb::listings ? "0 0 10 10 re f" : "/F0 Do", resources);
  return m.write();
}

// The outcome's kind, or "no end" when the safety timeout passed first.
std::string run_to_end(const std::string& bytes, QualityMode mode, bool with_dpi, bool stop) {
  struct Shared {
    std::string bytes;
    CancelToken cancel;
    std::promise<std::string> done;
  };
  auto shared = std::make_shared<Shared>();
  shared->bytes = bytes;
  std::future<std::string> ended = shared->done.get_future();
  PdfQualitySettings settings;
  settings.quality.mode = mode;
  if (with_dpi) settings.max_dpi = 150;
  std::thread worker([shared, settings, stop] {
    auto r = pdf_rewrite(shared->bytes, settings, shared->cancel, [shared, stop](Phase, double) {
      if (stop) shared->cancel.cancel();
    });
    std::string kind = "done";
    if (!r.ok()) {
      const Stop& s = r.error();
      kind = s.kind == Stop::Kind::cancelled ? "cancelled"
             : s.kind == Stop::Kind::skipped ? "skipped " + s.reason + ": " + s.message
                                              : "failed: " + s.error.message;
    }
    shared->done.set_value(kind);
  });
  if (stop) shared->cancel.cancel();
  if (ended.wait_for(kSafetyTimeout) != std::future_status::ready) {
    worker.detach();  // left behind only when it never ends
    return "no end";
  }
  worker.join();
  return ended.get();
}

TEST(PdfFanOut, JobsEndInSmartAndSmallerAndHonourStop) {
  const struct File {
    const char* what;
    Bomb bomb;
  } files[] = {{"draws", Bomb::draws}, {"scaled draws", Bomb::scaled_draws},
               {"listings", Bomb::listings}};
  const struct Mode {
    const char* what;
    QualityMode mode;
    bool dpi;
  } modes[] = {{"smart", QualityMode::smart, false},
               {"smart with a dpi cap", QualityMode::smart, true},
               {"smaller", QualityMode::smaller, false}};
  for (const File& f : files) {
    const std::string bytes = fan_out_pdf(f.bomb);
    EXPECT_LT(bytes.size(), 12'000u);
    for (const Mode& m : modes) {
      for (const bool stop : {false, true}) {
        SCOPED_TRACE(std::string(f.what) + ", " + m.what + (stop ? ", stopped" : ""));
        const std::string outcome = run_to_end(bytes, m.mode, m.dpi, stop);
        ASSERT_NE(outcome, "no end");
        // A stop is honoured unless the job had already ended with a skip.
        if (stop && outcome.rfind("skipped", 0) != 0) {
          EXPECT_EQ(outcome, "cancelled");
        }
        EXPECT_NE(outcome.rfind("failed", 0), 0u) << outcome;
      }
    }
  }
}

// The page walk visits each form once per placement scale, and past its work budget leaves every
// image without a placed size (so none is downscaled from a partial walk).
TEST(PdfFanOut, PageWalkVisitsFormsOnceAndKeepsToItsBudget) {
  const struct Case {
    const char* what;
    Bomb bomb;
    bool placed;
  } cases[] = {{"draws", Bomb::draws, true},
               {"scaled draws", Bomb::scaled_draws, false},
               {"listings", Bomb::listings, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Shared {
      std::string bytes;
      std::promise<PageImageSizes> done;
    };
    auto shared = std::make_shared<Shared>();
    shared->bytes = fan_out_pdf(c.bomb);
    auto ended = shared->done.get_future();
    std::thread worker([shared] {
      auto doc = test::read_pdf(shared->bytes);
      shared->done.set_value(pdf_page_walk(*doc));
    });
    if (ended.wait_for(kSafetyTimeout) != std::future_status::ready) {
      worker.detach();  // left behind only when it never ends
      FAIL() << "the walk did not end";
    }
    worker.join();
    const PageImageSizes sizes = ended.get();
    EXPECT_EQ(sizes.placed.size(), c.placed ? 1u : 0u);
    EXPECT_EQ(sizes.unplaced.size(), c.placed ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qm::pdf
