/*
 * Runs jobs with scripted engines through a queue fixture and checks what they leave behind: the
 * result, the files on disk, the backup manifest, the journal and the events. In a job test the
 * engine body writes half of the input or returns another outcome, the worker turns that into a
 * Result, and the test compares it with the folder. Plan, recipe and file dates are set before
 * run_one, because the job is moved away there. The other tests call single pieces: the keep rule,
 * temporary names, finalize_output with replaceable marker and date steps, and the JSON form of a
 * result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "jobs/backup_store.h"
#include "jobs/job_worker.h"
#include "jobs/keep_rule.h"
#include "model/marker.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::QueueFixture;
using test::ScriptedEngine;

// A same-format compression without a requested change must save at least 2048 bytes and at least
// 5 %. At 40'000 bytes 5 % is only 2'000, so the byte floor decides; at 100'000 it is 5'000, so
// the percentage does. In the other cases the size does not matter.
TEST(KeepRule, Boundaries) {
  struct Case {
    std::uint64_t orig, out;
    bool compress_same_format, changed, kept;
  };
  // The last row catches a rule that multiplies sizes by a percentage in 64 bits, where the
  // product would wrap.
  const std::vector<Case> cases{
      {40'000, 37'952, true, false, true},    // 2048 bytes and 5.12 %
      {40'000, 37'953, true, false, false},   // 2047 bytes
      {100'000, 95'000, true, false, true},   // exactly 5 %
      {100'000, 95'001, true, false, false},  // just under 5 %
      {1'000, 10, true, false, false},        // 2048-byte floor
      {1'000, 5'000, false, false, true},     // format change or convert: kept even if larger
      {1'000, 1'000, true, true, true},       // the engine made a requested change
      {1'000, 1'000, true, false, false},
      {UINT64_MAX, UINT64_MAX / 2, true, false, true},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_output(c.orig, c.out, c.compress_same_format, c.changed), c.kept)
        << c.orig << " -> " << c.out;
  }
}

TEST(JobTempNames, SuffixedHiddenOutputScratchAndKey) {
  Item item;
  item.id = "i12";
  item.name = "photo.jpg";
  JobTempNames n = job_temp_names(item, "/d/out", "/c/scratch", "0a1f");
  EXPECT_EQ(n.tmp, "/d/out/.photo.jpg.quillmark-0a1f.tmp");
  EXPECT_EQ(n.scratch, "/c/scratch/i12-0a1f");
  EXPECT_EQ(n.journal_key, "i12-0a1f");
  // The scratch folder drops '-' and '/' from the id, so it stays one path component below the
  // scratch root; the journal key keeps the id as it is.
  item.id = "i-1/x";
  n = job_temp_names(item, "/d", "/s", "beef");
  EXPECT_EQ(n.scratch, "/s/i1x-beef");
  EXPECT_EQ(n.journal_key, "i-1/x-beef");
}

// Every outcome of an engine, as the job's result.
TEST(JobWorker, OutcomeTable) {
  QueueFixture f;
  struct Case {
    std::string id;
    ScriptedEngine::Body body;
    JobState state;
    std::optional<std::string> reason;
    std::optional<std::string> message;
  };
  // The bodies that stop their own job capture this handle by value, so they can reach the queue
  // from the worker that runs them.
  SharedJobQueue queue = f.queue;
  const std::vector<Case> cases{
      {"skip", [](const JobContext&) { return EngineSkipped{"pdfEncrypted", "locked"}; },
       JobState::skipped, "pdfEncrypted", "locked"},
      {"minimal", [](const JobContext&) { return EngineSkipped{"alreadyMinimal", {}}; },
       JobState::done, "alreadyMinimal", std::nullopt},
      {"failed",
       [](const JobContext&) { return EngineFailed{core_error(ErrorCode::verify_failed, "bad")}; },
       JobState::failed, "verify_failed", "bad"},
      {"cancel", [](const JobContext&) { return EngineCancelled{}; }, JobState::cancelled,
       "cancelled", std::nullopt},
      {"throws",
       [](const JobContext&) -> EngineOutcome { throw std::runtime_error("decoder blew up"); },
       JobState::failed, "engine_panic", "decoder blew up"},
      {"throwsint", [](const JobContext&) -> EngineOutcome { throw 42; }, JobState::failed,
       "engine_panic", "engine panicked"},
      // Stopped while the engine returns Done: cancelled, no temporary output left.
      {"donecancel",
       [queue](const JobContext& ctx) {
         // Naming just this job's id leaves the other jobs of the table running. The stop is set
         // before the body returns, and it outranks the finished output.
         std::set<std::string> ids{ctx.item.id};
         cancel_jobs(*queue, &ids);
         return test::write_half(ctx);
       },
       JobState::cancelled, "cancelled", std::nullopt},
      // Skipped with the token set counts as cancelled.
      {"skipcancel",
       [queue](const JobContext& ctx) {
         std::set<std::string> ids{ctx.item.id};
         cancel_jobs(*queue, &ids);
         return EngineSkipped{"pdfSigned", {}};
       },
       JobState::cancelled, "cancelled", std::nullopt},
  };
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    jobs.push_back(f.job(c.id, c.id + ".jpg", std::string(10'000, 'a'),
                         std::make_shared<ScriptedEngine>("image", c.body)));
  }
  // All eight jobs share one queue run, so the totals at the end cover the whole table.
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  for (const Case& c : cases) {
    Result r = f.result(c.id);
    EXPECT_EQ(r.state, c.state) << c.id;
    EXPECT_EQ(r.reason, c.reason) << c.id;
    EXPECT_EQ(r.message, c.message) << c.id;
    EXPECT_TRUE(r.kept_original) << c.id;
    EXPECT_FALSE(r.output_path) << c.id;
    EXPECT_EQ(r.original_size, 10'000u) << c.id;
    // No outcome in the table may touch the input, not even the one whose engine had already
    // written an output.
    EXPECT_EQ(test::read_file(f.dir / (c.id + ".jpg")), std::string(10'000, 'a')) << c.id;
  }
  // Nothing temporary is left: no hidden outputs, no scratch folders, an empty journal.
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
  // The scratch root may be missing or empty; both mean that no job left a folder behind.
  EXPECT_FALSE(fs::exists(f.dir / "cache" / "scratch") &&
               !fs::is_empty(f.dir / "cache" / "scratch"));
  EXPECT_TRUE(f.queue->env.journal->entries().empty());
  QueueState s = f.snapshot();
  // The alreadyMinimal skip counts as done, not as skipped. The returned failure and the two
  // exceptions make three failed, and the engine's own cancel plus the two stops by id make three
  // cancelled.
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.cancelled, 3u);
  // The byte totals take in the done job alone: 10'000, not 80'000 for all eight. Its original was
  // kept, so the size after is the same.
  EXPECT_EQ(s.bytes_before, 10'000u);
  EXPECT_EQ(s.bytes_after, 10'000u);
}

// Follows one replacement from the engine's report to the last event: the output takes over the
// original's path, date and mode, while the original moves into the backup batch.
TEST(JobWorker, ReplaceModeEndToEnd) {
  QueueFixture f;
  const std::string original(100'000, 'o');
  Job job = f.job("i1", "photo.jpg", original,
                  std::make_shared<ScriptedEngine>("image", [](const JobContext& ctx) {
                    ctx.progress.report(Phase::encode, 0.5);
                    // If write_half returned anything but EngineDone, std::get would throw, and
                    // the job would end as engine_panic instead of done.
                    auto done = std::get<EngineDone>(test::write_half(ctx));
                    done.score = Score{ScoreMetric::ssimulacra2, 87.5};
                    done.notes = {Note::alphaNoJpeg};
                    return EngineOutcome(done);
                  }));
  const fs::path path = job.item.path;
  ::chmod(path.c_str(), 0640);
  // UTIME_OMIT leaves the access time alone; the modification time gets a fixed old value, so a
  // date that was not carried over shows up.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Read before the run, since afterwards another file stands at this path.
  const auto mtime = fs::last_write_time(path);
  Result r = f.run_one(std::move(job));
  EXPECT_EQ(r.state, JobState::done);
  EXPECT_FALSE(r.kept_original);
  EXPECT_EQ(r.output_path, path.string());
  EXPECT_EQ(r.output_size, 50'000u);
  // The id is the batch name and the entry's number in it; the original lies in the batch's folder
  // of that number.
  EXPECT_EQ(r.backup_id, "20260101-000000-abcd/1");
  EXPECT_EQ(r.score, (Score{ScoreMetric::ssimulacra2, 87.5}));
  EXPECT_FALSE(r.reason);

  // The output stands at the original's path with its marker, dates and permission bits.
  EXPECT_EQ(test::read_file(path), original.substr(0, 50'000));
  EXPECT_EQ(fs::last_write_time(path), mtime);
  // perms::all masks the mode down to its 0777 bits, and what remains must be the 0640 set above.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto placed = CheckedFile::open(*f.roots, path.string());
  ASSERT_TRUE(placed.ok()) << placed.error().message;
  const std::optional<Marker> marker = read_done_marker(*placed).marker;
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->mode, "smart");
  EXPECT_EQ(marker->score, 87.5);

  // The original sits in the batch, and the manifest entry is complete.
  const fs::path batch = f.dir / "data" / "backups" / "20260101-000000-abcd";
  EXPECT_EQ(test::read_file(batch / "1" / "photo.jpg"), original);
  auto manifest = read_manifest(f.queue->env.backups, "20260101-000000-abcd");
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->entries.size(), 1u);
  const BackupEntry& e = manifest->entries[0];
  EXPECT_EQ(e.item_id, "i1");
  EXPECT_EQ(e.original_path, path.string());
  EXPECT_EQ(e.output_path, path.string());
  EXPECT_EQ(e.output_size, 50'000u);
  // The manifest keeps milliseconds, so the 1'600'000'000 seconds set above appear times 1000. The
  // value is the output's date, which was copied from the original.
  EXPECT_EQ(e.output_modified_at, 1'600'000'000'000);

  // Events: progress first, then the job's end.
  auto names = f.sink->names();
  // Guards the size() - 2 index below, which would wrap on a shorter list.
  ASSERT_GE(names.size(), 3u);
  // A missing job-progress makes find return end(), the largest position, so the comparison fails
  // too.
  EXPECT_LT(std::find(names.begin(), names.end(), "job-progress") - names.begin(),
            std::find(names.begin(), names.end(), "job-done") - names.begin());
  EXPECT_EQ(names[names.size() - 2], "job-done");
  EXPECT_EQ(names.back(), "queue-state");
  auto done = f.sink->of("job-done").back();
  EXPECT_EQ(done["kept"], "output");
  EXPECT_EQ(done["notes"], json::array({"alphaNoJpeg"}));
  EXPECT_EQ(f.sink->of("queue-state").back()["bytesAfter"], 50'000);
}

// The usual pattern would add a dot, ".quillmark-", a four-character suffix and ".tmp", giving 274
// bytes. That is over the 255 that common Linux file systems allow, so the temporary needs a
// shorter name while the output keeps the full one.
TEST(JobWorker, ALongestFileNameCompresses) {
  QueueFixture f;
  const std::string name = std::string(250, 'n') + ".jpg";  // 254 bytes
  const std::string original(10'000, 'o');
  Job job = f.job("i1", name, original,
                  std::make_shared<ScriptedEngine>(
                      "image", [](const JobContext& ctx) { return test::write_half(ctx); }));
  const fs::path path = job.item.path;
  Result r = f.run_one(std::move(job));
  EXPECT_EQ(r.state, JobState::done) << r.message.value_or("");
  EXPECT_EQ(test::read_file(path), original.substr(0, 5'000));
}

// The backup has to succeed before the new format may stay: when it fails, the original remains
// and no photo.png appears beside it.
TEST(JobWorker, FormatChangeWhoseBackupFailsLeavesTheOriginalAlone) {
  QueueFixture f;
  const std::string original(100'000, 'o');
  Job job = f.job("i1", "photo.jpg", original,
                  std::make_shared<ScriptedEngine>("image", [](const JobContext& ctx) {
                    return test::write_half(ctx, FileFormat::png);
                  }));
  job.plan.action = PlanAction::convert;
  job.plan.target_format = FileFormat::png;
  job.plan.target_ext = "png";
  job.plan.output_path = (f.dir / "photo.png").string();
  // A file where the backup store's folder should be: every backup fails.
  test::write_file(f.dir / "data" / "backups", "not a folder");
  Result r = f.run_one(std::move(job));
  EXPECT_EQ(r.state, JobState::failed);
  EXPECT_TRUE(r.kept_original);
  EXPECT_FALSE(r.output_path);
  EXPECT_FALSE(r.backup_id);
  EXPECT_EQ(test::read_file(f.dir / "photo.jpg"), original);
  EXPECT_FALSE(fs::exists(f.dir / "photo.png"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The exact listing also rules out a leftover hidden temporary.
  EXPECT_EQ(names, (std::vector<std::string>{"data", "photo.jpg"}));
}

// The free name is settled when the output is placed, not when the job is planned. The planned
// name is taken by then, so the output gets " 2" before its extension and the other file is not
// overwritten.
TEST(JobWorker, BesideModeTakesTheNextFreeNameAndBacksNothingUp) {
  QueueFixture f;
  const std::string original(100'000, 'o');
  Job job = f.job("i1", "photo.jpg", original,
                  std::make_shared<ScriptedEngine>("image", [&](const JobContext& ctx) {
                    // Another program takes the planned name while the engine works.
                    test::write_file(f.dir / "photo-quill.jpg", "someone else");
                    return test::write_half(ctx);
                  }));
  job.recipe.output.mode = OutputMode::beside;
  job.plan.output_path = (f.dir / "photo-quill.jpg").string();
  Result r = f.run_one(std::move(job));
  EXPECT_EQ(r.state, JobState::done);
  EXPECT_EQ(r.output_path, (f.dir / "photo-quill 2.jpg").string());
  EXPECT_FALSE(r.backup_id);
  EXPECT_EQ(test::read_file(f.dir / "photo.jpg"), original);
  EXPECT_EQ(test::read_file(f.dir / "photo-quill.jpg"), "someone else");
  EXPECT_EQ(test::read_file(f.dir / "photo-quill 2.jpg").size(), 50'000u);
  EXPECT_FALSE(fs::exists(f.dir / "data" / "backups"));
}

// The first suffix leads to a name held by a symbolic link. Opening it would write through to
// target.txt, so the name must count as taken and the second suffix be used.
TEST(JobTempNames, TakenTemporaryNameIsNeverOpenedAndANewSuffixIsDrawn) {
  QueueFixture f;
  test::write_file(f.dir / "target.txt", "precious");
  fs::create_symlink(f.dir / "target.txt", f.dir / ".photo.jpg.quillmark-aaaa.tmp");
  Item item;
  item.id = "i1";
  item.name = "photo.jpg";
  item.path = (f.dir / "photo.jpg").string();
  std::vector<std::string> suffixes{"aaaa", "bbbb"};
  std::size_t next = 0;
  // A third draw would make suffixes.at throw, so the test also fails if more names are tried than
  // needed.
  auto names = prepare_job_temps(*f.queue->env.journal, *f.roots, item, f.dir.path(),
                                 f.dir / "scratch", [&] { return suffixes.at(next++); });
  ASSERT_TRUE(names.ok()) << names.error().message;
  EXPECT_EQ(names->tmp, f.dir / ".photo.jpg.quillmark-bbbb.tmp");
  // symlink_status looks at the name itself, so a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(names->tmp)));
  EXPECT_EQ(fs::file_size(names->tmp), 0u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.dir / ".photo.jpg.quillmark-aaaa.tmp")));
  EXPECT_EQ(test::read_file(f.dir / "target.txt"), "precious");
  auto entries = f.queue->env.journal->entries();
  // The refused name leaves no entry in the journal; only the temporary that was created is
  // listed.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tmp, names->tmp);
  f.queue->env.journal->remove(names->journal_key);
}

// finalize_output alone, over a fixture folder: item f.jpg and an engine output beside it.
struct FinalizeCase {
  QueueFixture f;
  Item item;
  // Left at its default this means replace mode; a test that wants beside mode sets it before
  // calling request().
  OutputRecipe output;
  fs::path tmp;

  FinalizeCase() {
    // The job is made for its item and input file alone. It is never queued, so the engine can do
    // without a body.
    Job j = f.job("i1", "f.jpg", std::string(100'000, 'o'),
                  std::make_shared<ScriptedEngine>("image", nullptr));
    item = j.item;
    tmp = f.dir / ".f.jpg.quillmark-0001.tmp";
    // Length and letter differ from the original's, so a check of either tells which file stands
    // at a path.
    test::write_file(tmp, std::string(10'000, 'n'));
  }
  FinalizeRequest request() {
    return FinalizeRequest{tmp,  "jpg", "20260101-000000-abcd", f.roots, f.queue->env.backups,
                           item, output, build_done_marker(QualityMode::smart, std::nullopt),
                           true, true, false};
  }
};

TEST(Finalize, NoUserAttributesKeepsTheOutputWithANote) {
  FinalizeCase c;
  c.output.mode = OutputMode::beside;
  FinalizeRequest r = c.request();
  // Returning false without an error stands for a file system that cannot hold the marker, which
  // costs the output a notice and not the job.
  r.write_marker = [](const AllowedRoots&, std::string_view, const Marker&) {
    return Expected<bool>(false);
  };
  FinalizeOutcome o = finalize_output(r);
  ASSERT_FALSE(o.error) << o.error->message;
  EXPECT_EQ(o.placed, c.f.dir / "f-quill.jpg");
  ASSERT_TRUE(o.notice);
  EXPECT_NE(o.notice->find("no done-marker"), std::string::npos);
}

// The same failure ends differently by mode. Once the original has moved into the backup, an error
// would hide where it went, so the job goes on with a notice; with nothing backed up it is a plain
// failure.
TEST(Finalize, ADatesFailureAfterTheBackupKeepsTheOriginalReachable) {
  auto failing = [](const AllowedRoots&, std::string_view path, std::optional<FileTime>,
                    std::optional<FileTime>) { return Status(io_core_error(path, EIO)); };
  {
    FinalizeCase c;  // replace mode: the original is in the batch by then
    FinalizeRequest r = c.request();
    r.copy_dates = failing;
    FinalizeOutcome o = finalize_output(r);
    ASSERT_FALSE(o.error) << o.error->message;
    EXPECT_EQ(o.placed, c.f.dir / "f.jpg");
    EXPECT_EQ(o.backup_id, "20260101-000000-abcd/1");
    ASSERT_TRUE(o.notice);
    EXPECT_NE(o.notice->find("dates"), std::string::npos);
    auto manifest = read_manifest(c.f.queue->env.backups, "20260101-000000-abcd");
    ASSERT_TRUE(manifest.ok());
    EXPECT_EQ(manifest->entries.at(0).output_size, 10'000u);  // the entry is still completed
  }
  {
    FinalizeCase c;  // beside mode: nothing was backed up, so the job fails
    c.output.mode = OutputMode::beside;
    FinalizeRequest r = c.request();
    r.copy_dates = failing;
    FinalizeOutcome o = finalize_output(r);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ErrorCode::io);
    EXPECT_FALSE(o.backup_id);
    EXPECT_TRUE(fs::exists(c.f.dir / "f-quill.jpg"));  // placed output stays
  }
}

// A manifest that does not parse may list earlier originals, so it must not be overwritten. The
// step stops before anything moves and removes the temporary output.
TEST(Finalize, UnreadableManifestIsNeverReplacedAndTheOriginalStays) {
  FinalizeCase c;
  const fs::path manifest = c.f.dir / "data" / "backups" / "20260101-000000-abcd" / "manifest.json";
  test::write_file(manifest, "{not json");
  FinalizeOutcome o = finalize_output(c.request());
  ASSERT_TRUE(o.error);
  EXPECT_FALSE(o.placed);
  EXPECT_FALSE(o.backup_id);
  EXPECT_EQ(test::read_file(manifest), "{not json");
  EXPECT_EQ(test::read_file(c.f.dir / "f.jpg"), std::string(100'000, 'o'));
  EXPECT_FALSE(fs::exists(c.tmp));
}

TEST(ResultWireForm, CancelledAndAlreadyMinimal) {
  Result r = job_result_new("i3", JobState::cancelled, 1234, "cancelled");
  EXPECT_EQ(serialize_result(r), json::parse(R"({"id":"i3","state":"cancelled","kept":"original",
                                   "originalSize":1234,"reason":"cancelled","durationMs":0})"));
  r = job_result_new("i4", JobState::done, 10, "alreadyMinimal");
  // JSON has no infinity, so a score that is not finite is left out of the object altogether.
  r.score = Score{ScoreMetric::vmaf, std::numeric_limits<double>::infinity()};
  json j = serialize_result(r);
  EXPECT_FALSE(j.contains("score"));
  // Empty notes and an unset output path are likewise omitted, not written as an empty list or
  // null.
  EXPECT_FALSE(j.contains("notes"));
  EXPECT_FALSE(j.contains("outputPath"));
}

}  // namespace
}  // namespace qm
