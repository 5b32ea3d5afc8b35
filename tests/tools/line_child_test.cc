#include "tools/line_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/probe_fixtures.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

// Answers "echo LINE", hangs on a line holding "hang", ends with status 3 on one holding "die",
// writes 4 MiB without a newline on one holding "flood".
constexpr const char* kEchoChild =
    "while read -r line; do case \"$line\" in *hang*) sleep 30 ;; *die*) exit 3 ;; "
    "*flood*) head -c 4194304 /dev/zero | tr '\\0' x ;; "
    "*) echo \"echo $line\" ;; esac; done";

TEST(LineChildTest, AnswersRestartsAfterFailuresAndStops) {
  test::TempDir dir;
  test::write_script(dir / "echo-child", kEchoChild);
  const auto ctx = test::dir_tools(std::make_shared<AllowedRoots>(), dir.path());
  const CancelToken whole;
  {
    LineChild child(ctx, dir / "echo-child", {}, std::size_t{1} << 20);
    EXPECT_EQ(child.ask("a", whole, milliseconds(10000)).value(), "echo a");
    EXPECT_EQ(child.ask("b", whole, milliseconds(10000)).value(), "echo b");
    EXPECT_EQ(child.starts(), 1u);
    EXPECT_EQ(ctx.children->size(), 1u);

    bool timed_out = false;
    const auto stalled = child.ask("hang", whole, milliseconds(200), &timed_out);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(stalled.error().code, ErrorCode::engine_failed);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(ctx.children->size(), 0u);
    EXPECT_EQ(child.ask("c", whole, milliseconds(10000)).value(), "echo c");
    EXPECT_EQ(child.starts(), 2u);

    const auto died = child.ask("die", whole, milliseconds(10000), &timed_out);
    EXPECT_FALSE(timed_out);
    ASSERT_FALSE(died.ok());
    EXPECT_NE(died.error().message.find("exit status: 3"), std::string::npos) << died.error().message;
    EXPECT_EQ(child.ask("d", whole, milliseconds(10000)).value(), "echo d");
    EXPECT_EQ(child.starts(), 3u);

    // An answer past the bound ends the program rather than growing without end.
    const auto flooded = child.ask("flood", whole, milliseconds(60000));
    ASSERT_FALSE(flooded.ok());
    EXPECT_NE(flooded.error().message.find("answer over"), std::string::npos)
        << flooded.error().message;
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.ask("f", whole, milliseconds(10000)).value(), "echo f");

    // A stop while it works ends the wait and the program.
    CancelToken stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(100));
      stop.cancel();
    });
    const auto cut = child.ask("hang", stop, milliseconds(60000));
    stopper.join();
    EXPECT_EQ(cut.error().code, ErrorCode::cancelled);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.ask("e", whole, milliseconds(10000)).value(), "echo e");
  }
  EXPECT_EQ(ctx.children->size(), 0u);  // ended with the object

  LineChild missing(ctx, dir / "no-such-child", {});
  EXPECT_EQ(missing.ask("a", whole, milliseconds(1000)).error().code, ErrorCode::engine_run);
}

}  // namespace
}  // namespace qm
