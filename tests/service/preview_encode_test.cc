/*
 * Encodes previews of listed images with a scripted engine and checks the reply, the stored entry
 * and the files left in the preview folder. A test lists a file through itemsAdd, scripts the
 * engine's next outcomes, then calls preview_encode, which hands the engine a context whose tmp
 * path the step may write to. An output worth keeping is stored under a key; otherwise the
 * original is shown. The scripts also stage a newer request overtaking an older one, a throwing
 * engine, and an item whose original lies in the backup store.
 */
#include "service/preview_encode.h"

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/job_context.h"
#include "support/restore_fixtures.h"
#include "service/runs.h"

namespace qm {
namespace {

using test::CoreFixture;
using test::write_file;
using json = nlohmann::json;

// A 1×1 PNG; trailing padding makes the file as large as a test needs.
std::string png(std::size_t size = 0) {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::string bytes(reinterpret_cast<const char*>(kPng), sizeof kPng);
  // Only ever grows the bytes: a size below the image's own leaves the image whole. The padding
  // sets the original's size for the keep rule.
  if (size > bytes.size()) bytes.append(size - bytes.size(), '\0');
  return bytes;
}

// The image engine of these tests: each call runs the next behaviour in line.
class SteppingEngine : public Engine {
 public:
  using Step = std::function<EngineOutcome(const JobContext&)>;
  std::string name() const override { return "image"; }
  // The step is copied under the lock and run after it is released, so a step that waits does not
  // hold up another call. As compress is const, the mutex and the counter have to be mutable.
  EngineOutcome compress(const JobContext& ctx) const override {
    Step step;
    {
      std::lock_guard lock(mu_);
      // The last step repeats once the script runs out: with three steps, the fourth call gets
      // index 2 again. Without a script, at() throws.
      step = steps_.at(std::min(calls_++, steps_.size() - 1));
    }
    return step(ctx);
  }
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
    calls_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  mutable std::size_t calls_ = 0;
};

// Writes `size` bytes at ctx.tmp and answers Done in `format`.
SteppingEngine::Step writes(std::uint64_t size, FileFormat format = FileFormat::png,
                            bool changed = false) {
  // Captures by value, because the step runs after writes() has returned. The bytes are no real
  // image; the tests only need their number.
  return [=](const JobContext& ctx) -> EngineOutcome {
    write_file(ctx.tmp, std::string(size, 'x'));
    return EngineDone{ctx.tmp, ctx.plan.target_ext, {}, Score{ScoreMetric::ssimulacra2, 88.5},
                      changed, format};
  };
}

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() : engine(std::make_shared<SteppingEngine>()), f(CoreEngines{{}, {}, engine, {}, {}}) {}

  void SetUp() override {
    // canonical needs an existing path, so it is applied to the temporary directory before photos
    // is made. It resolves links, which could otherwise upset the path comparisons later on.
    work = fs::canonical(f.dir.path()) / "photos";
    fs::create_directories(work);
    ASSERT_TRUE(add_allowed_root(*f.core->roots, work.string()).ok());
  }

  std::string list(const std::string& name, const std::string& bytes) {
    write_file(work / name, bytes);
    auto added = dispatch(f.core, "itemsAdd", json{{"paths", {(work / name).string()}}});
    EXPECT_TRUE(added.ok()) << added.error().message;
    EXPECT_EQ((*added)[0]["format"], "png");
    return (*added)[0]["id"].get<std::string>();
  }

  Expected<json> preview(const std::string& id, json patch = json::object()) {
    return preview_encode(*f.core, PreviewArgs{id, std::move(patch)});
  }

  std::vector<std::string> preview_files() {
    std::vector<std::string> out;
    if (!fs::exists(f.core->pictures->preview_folder)) return out;
    for (const auto& e : fs::directory_iterator(f.core->pictures->preview_folder)) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  // Members are built in this order, so engine must stay above f, whose core takes it in the
  // constructor.
  std::shared_ptr<SteppingEngine> engine;
  CoreFixture f;
  fs::path work;
};

TEST(PreviewKeepRule, Boundaries) {
  struct Case {
    std::uint64_t original, output;
    bool format_differs, changed, kept;
  };
  // Without another format or a requested change, an output must save both 5 % and 2048 bytes:
  // 100000 to 95000 saves 5000, just 5 %, while 1000 to 0 saves everything and is still refused.
  // Either flag alone is enough to keep an output, even one no smaller than the original.
  const Case cases[] = {
      {100000, 95000, false, false, true},   // saves exactly 5 %
      {100000, 95001, false, false, false},  // just under 5 %
      {20000, 17952, false, false, true},    // saves exactly 2048 bytes (> 5 %)
      {20000, 17953, false, false, false},   // 2047 bytes
      {1000, 2000, true, false, true},       // another format, even bigger
      {1000, 1000, false, true, true},       // a change the recipe asked for
      {1000, 0, false, false, false},        // under 2048 bytes saved
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview_output_kept(c.original, c.output, c.format_differs, c.changed), c.kept)
        << c.original << " -> " << c.output;
  }
}

TEST_F(PreviewTest, KeptOutputIsStoredElseTheOriginalIsShown) {
  const std::string id = list("a.png", png(100000));
  // The two sizes sit on either side of the 5 % limit for 100000 bytes. The second preview makes
  // the same request, and its different answer shows that the engine ran again.
  engine->script({writes(95000), writes(95001)});

  auto kept = preview(id);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  const std::string key = (*kept)["key"];
  EXPECT_EQ(key.rfind("p1x", 0), 0u);
  EXPECT_EQ(key.size(), 7u);
  EXPECT_EQ(*kept, (json{{"key", key},
                         {"size", 95000},
                         {"format", "png"},
                         {"score", {{"metric", "ssimulacra2"}, {"value", 88.5}}}}));
  auto entry = f.core->pictures->preview_store.read(key);
  ASSERT_TRUE(entry.has_value());
  const auto& enc = std::get<PreviewEncoded>(*entry);
  EXPECT_EQ(enc.path, f.core->pictures->preview_folder / (key + ".png"));
  EXPECT_EQ(enc.mime, "image/png");

  auto shown_original = preview(id);
  ASSERT_TRUE(shown_original.ok());
  const std::string key2 = (*shown_original)["key"];
  EXPECT_EQ(*shown_original, (json{{"key", key2}, {"size", 100000}, {"format", "png"}}));
  EXPECT_EQ(std::get<PreviewOriginal>(*f.core->pictures->preview_store.read(key2)).path,
            work / "a.png");
  EXPECT_EQ(preview_files(), std::vector<std::string>{key + ".png"});  // trial file removed
}

TEST_F(PreviewTest, NewerRequestSupersedesTheOlder) {
  const std::string id = list("b.png", png(100000));
  // Two handshakes fix the order: a_in_engine keeps B from starting until A has taken the first
  // step, and a_finished keeps B in the engine until A's whole call, with its token release, is
  // over.
  std::promise<void> a_in_engine, a_finished;
  std::shared_future<void> a_done = a_finished.get_future().share();
  std::size_t tokens_while_b_ran = 99;
  engine->script({
      [&](const JobContext& ctx) -> EngineOutcome {  // A: writes, then waits to be superseded
        write_file(ctx.tmp, std::string(10, 'a'));
        a_in_engine.set_value();
        // Bounded, so that a broken handshake fails the test instead of hanging it.
        for (int i = 0; i < 30000 && !ctx.cancel.is_cancelled(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Complete and far smaller than the original, so A's output would be kept had B not come;
        // the cancelled error below is due to the replacement alone.
        return EngineDone{ctx.tmp, "png", {}, std::nullopt, false, FileFormat::webp};
      },
      [&](const JobContext& ctx) -> EngineOutcome {  // B: runs on after A has ended
        a_done.wait();
        tokens_while_b_ran = f.core->pictures->preview_tokens.size();
        return writes(10, FileFormat::webp)(ctx);
      },
  });
  std::optional<Expected<json>> a;
  std::thread first([&] {
    a = preview(id);
    a_finished.set_value();
  });
  a_in_engine.get_future().wait();
  auto b = preview(id);
  first.join();

  ASSERT_TRUE(a.has_value());
  ASSERT_FALSE(a->ok());
  EXPECT_EQ(a->error(), core_error(ErrorCode::cancelled, "a newer request replaced this one"));
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ((*b)["format"], "webp");
  EXPECT_EQ(tokens_while_b_ran, 1u);  // A's release left B's entry alone
  EXPECT_EQ(f.core->pictures->preview_tokens.size(), 0u);
  EXPECT_EQ(preview_files(), std::vector<std::string>{(*b)["key"].get<std::string>() + ".png"});
}

TEST_F(PreviewTest, EngineOutcomesAndRefusals) {
  const std::string id = list("c.png", png(5000));
  engine->script({
      [](const JobContext& ctx) -> EngineOutcome {
        // Leaves a half-written output and a scratch folder behind before throwing, so the test
        // can check that both are cleaned up.
        write_file(ctx.tmp, "partial");
        fs::create_directories(ctx.scratch);
        throw std::runtime_error("boom");
      },
      [](const JobContext&) -> EngineOutcome {
        return EngineFailed{core_error(ErrorCode::engine_failed, "codec said no")};
      },
      [](const JobContext&) -> EngineOutcome { return EngineSkipped{"alreadyMinimal", {}}; },
  });
  auto panic = preview(id);
  ASSERT_FALSE(panic.ok());
  // The failure's own text goes with the fixed message.
  EXPECT_EQ(panic.error(), core_error(ErrorCode::engine_panic, "the image engine panicked: boom"));
  EXPECT_TRUE(preview_files().empty());  // trial output and scratch folder gone
  EXPECT_EQ(preview(id).error(), core_error(ErrorCode::engine_failed, "codec said no"));
  auto skipped = preview(id);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ((*skipped)["size"], 5000);
  EXPECT_EQ(f.core->pictures->preview_tokens.size(), 0u);

  EXPECT_EQ(preview(id, json::array()).error(),
            core_error(ErrorCode::invalid_args, "a preview patch must be an object"));
  EXPECT_EQ(preview("i\"9").error(), core_error(ErrorCode::not_found, R"(no item "i\"9")"));
  // The script is used up by now, so the engine repeats its last step, the skip, which still makes
  // a successful reply.
  auto through_dispatch = dispatch(f.core, "previewEncode", json{{"id", id}, {"patch", json::object()}});
  ASSERT_TRUE(through_dispatch.ok()) << through_dispatch.error().message;
}

TEST_F(PreviewTest, ReconnectedOutputEncodesTheBackedUpOriginalWithItsOwnFacts) {
  // Listed from the output; its result names the original in the backup store.
  const std::string id = list("d.png", png(3000));
  const fs::path backup = backup_entry_dir(f.core->backups, "20260101-000000-aaaa", 1) / "d.png";
  write_file(backup, png(90000));
  BackupEntry entry;
  entry.index = 1;
  entry.item_id = id;
  entry.original_path = (work / "d.png").string();
  entry.backup_path = backup.string();
  ASSERT_TRUE(write_manifest(f.core->backups, Manifest{"20260101-000000-aaaa", 1, {entry}}).ok());
  {
    std::lock_guard lock(f.core->state->lock);
    Result r = job_result_new(id, JobState::done, 90000, std::nullopt);
    // The manifest's id, a slash and the entry's index: together they lead from the listed output
    // to the original in the store.
    r.backup_id = "20260101-000000-aaaa/1";
    results_insert(f.core->state->state, r);
  }
  std::string seen_path;
  std::uint64_t seen_size = 0;
  engine->script({[&](const JobContext& ctx) -> EngineOutcome {
    seen_path = ctx.item.path;
    seen_size = ctx.item.size;
    // 80000 saves 10000 of the backup's 90000 bytes and is kept; measured against the listed
    // 3000-byte output it would be refused.
    return writes(80000)(ctx);
  }});
  auto r = preview(id);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(seen_path, backup.string());
  EXPECT_EQ(seen_size, 90000u);
  EXPECT_EQ((*r)["size"], 80000);  // smaller than the original, though not than the output

  // With the backup gone, the request fails rather than encode the listed output in its place.
  fs::remove(backup);
  EXPECT_EQ(preview(id).error(),
            core_error(ErrorCode::backup_missing, "the original is no longer in the backup store"));
}

}  // namespace
}  // namespace qm
