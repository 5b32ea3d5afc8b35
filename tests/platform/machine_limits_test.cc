// What the machine gives the process: available memory and usable processors, read from a
// kernel file tree the tests write (a /proc and a cgroup v2 hierarchy in a temporary folder).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "platform/available_memory.h"
#include "platform/processors.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::write_file;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A kernel file tree: the process in `group` (a cgroup v2 path) and files written on demand.
struct KernelFiles {
  TempDir dir;
  // Has to stay below dir: members are initialised in declaration order and both paths are built
  // from it.
  SystemFiles files{dir / "proc", dir / "cgroup"};

  explicit KernelFiles(const std::string& group = "/user.slice/app.scope") {
    // The systemd line is a cgroup v1 entry that the reader has to pass over; the line starting
    // with 0:: is the v2 entry that names the group.
    write_file(files.proc / "self" / "cgroup", "1:name=systemd:/old\n0::" + group + "\n");
    // relative_path drops the leading slash. Joining an absolute path would discard files.cgroup
    // and point at the machine's own root folder.
    std::filesystem::create_directories(files.cgroup / std::filesystem::path(group).relative_path());
    // Each tree starts with 16 GiB available; a test calls meminfo again to replace the figure.
    meminfo(16 * kGiB);
  }
  void meminfo(std::uint64_t available) {
    // The file counts in kB, so a byte figure that is not a multiple of 1024 would lose its
    // remainder here.
    write_file(files.proc / "meminfo", "MemTotal:       24000000 kB\nMemFree:  1000 kB\n"
                                       "MemAvailable:   " + std::to_string(available / 1024) +
                                           " kB\nBuffers: 10 kB\n");
  }
  // Writes `name` with `text` into the group folder `group` ("" is the root).
  void group_file(const std::string& group, const std::string& name, const std::string& text) {
    write_file(files.cgroup / std::filesystem::path(group).relative_path() / name, text);
  }
};

TEST(ControlGroups, FoldersRunFromTheProcessGroupUpToTheRoot) {
  KernelFiles k("/user.slice/app.scope");
  const std::vector<std::filesystem::path> expected{
      k.files.cgroup / "user.slice" / "app.scope", k.files.cgroup / "user.slice", k.files.cgroup};
  EXPECT_EQ(control_group_folders(k.files), expected);
  // In a container's own namespace the process sits at the root.
  KernelFiles root("/");
  EXPECT_EQ(control_group_folders(root.files), std::vector{root.files.cgroup});
  // Only a cgroup v1 line: no folders.
  write_file(root.files.proc / "self" / "cgroup", "4:memory:/x\n");
  EXPECT_TRUE(control_group_folders(root.files).empty());
}

// Room is a group's limit less its use, plus its inactive file cache, and the smallest room on the
// way up counts. The result is the lower of that and MemAvailable. With a 4 GiB limit, 1 GiB used
// and 0.5 GiB inactive, both figures are 3.5 GiB; with a 64 GiB limit the room is 63 GiB but the
// result stays at 16 GiB.
TEST(AvailableMemory, MemAvailableLoweredToTheTightestGroupRoom) {
  EXPECT_EQ(meminfo_available("MemTotal: 8 kB\nMemAvailable:    2048 kB\n"), 2048u * 1024);
  EXPECT_EQ(meminfo_available("MemTotal: 8 kB\n"), std::nullopt);

  struct Case {
    const char* name;
    std::string leaf_max, leaf_current, leaf_stat, parent_max;
    // None means that no group sets a limit, which is not the same as a room of 0.
    std::optional<std::uint64_t> room;  // cgroup_memory_room
    std::uint64_t available;
  };
  const std::string current = std::to_string(1 * kGiB);
  // The parent also uses 1 GiB in each case, so its limit of 1.25 GiB leaves 0.25 GiB. With a 0.5
  // GiB limit and 1 GiB used, the expected room is 0, not an unsigned difference that wrapped
  // around.
  const Case cases[] = {
      {"no limit anywhere", "max\n", current, "", "max\n", std::nullopt, 16 * kGiB},
      {"the group's limit less its use", std::to_string(4 * kGiB), current, "", "max\n", 3 * kGiB,
       3 * kGiB},
      {"inactive page cache counts as room", std::to_string(4 * kGiB), current,
       "anon 100\nactive_file 5\ninactive_file " + std::to_string(kGiB / 2) + "\n", "max\n",
       3 * kGiB + kGiB / 2, 3 * kGiB + kGiB / 2},
      {"a parent's limit is tighter", "max\n", current, "", std::to_string(kGiB + kGiB / 4),
       kGiB / 4, kGiB / 4},
      {"used past the limit", std::to_string(kGiB / 2), current, "", "max\n", 0, 0},
      {"a limit above MemAvailable", std::to_string(64 * kGiB), current, "", "max\n", 63 * kGiB,
       16 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelFiles k("/user.slice/app.scope");
    k.group_file("/user.slice/app.scope", "memory.max", c.leaf_max);
    k.group_file("/user.slice/app.scope", "memory.current", c.leaf_current);
    // An empty text leaves the group without a memory.stat file, so the room has to come from
    // limit and use alone.
    if (!c.leaf_stat.empty()) k.group_file("/user.slice/app.scope", "memory.stat", c.leaf_stat);
    k.group_file("/user.slice", "memory.max", c.parent_max);
    k.group_file("/user.slice", "memory.current", current);
    EXPECT_EQ(cgroup_memory_room(k.files), c.room);
    EXPECT_EQ(available_memory(k.files), c.available);
  }
}

TEST(AvailableMemory, FollowsTheFigureAndAnswersNothingWithoutMeminfo) {
  KernelFiles k;
  EXPECT_EQ(available_memory(k.files), 16 * kGiB);
  k.meminfo(3 * kGiB);
  EXPECT_EQ(available_memory(k.files), 3 * kGiB);
  // Without meminfo the answer is none, not 0, so an unknown figure can be told from no memory
  // left.
  std::filesystem::remove(k.files.proc / "meminfo");
  EXPECT_EQ(available_memory(k.files), std::nullopt);
  // The machine's own figure.
  const auto machine = available_memory();
  ASSERT_TRUE(machine.has_value());
  EXPECT_GT(*machine, 0u);
}

TEST(Processors, QuotaTextsAsWholeProcessors) {
  struct Case {
    const char* text;
    std::optional<long> processors;
  };
  // The quota is divided by the period and rounded up: 150000 / 100000 gives 2 and 50000 / 100000
  // gives 1. The word max, a missing period, a zero quota and a zero period each mean no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2},   {"100000 100000", 1},
      {"50000 100000\n", 1},          {"400000 100000\n", 4},   {"", std::nullopt},
      {"100000\n", std::nullopt},     {"0 100000\n", std::nullopt}, {"100 0\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.processors) << c.text;
}

TEST(Processors, AffinityLoweredToTheTightestQuota) {
  struct Case {
    const char* name;
    long affinity;
    std::string leaf_cpu_max, parent_cpu_max;
    long usable;
  };
  // The lowest of the affinity and the quotas on the way up wins. A leaf quota of 4 under a parent
  // quota of 2, with 8 processors in the affinity, gives 2.
  const Case cases[] = {
      {"no quota: the affinity", 3, "max 100000\n", "", 3},
      {"a quota of 1.5 processors", 8, "150000 100000\n", "", 2},
      {"a parent's quota is tighter", 8, "400000 100000\n", "200000 100000\n", 2},
      {"the affinity is tighter", 2, "400000 100000\n", "", 2},
      {"a quota under one processor", 8, "max 100000\n", "20000 100000\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelFiles k("/user.slice/app.scope");
    k.group_file("/user.slice/app.scope", "cpu.max", c.leaf_cpu_max);
    // An empty parent text writes no cpu.max there, which has to count as no quota.
    if (!c.parent_cpu_max.empty()) k.group_file("/user.slice", "cpu.max", c.parent_cpu_max);
    EXPECT_EQ(usable_processors(c.affinity, k.files), c.usable);
  }
  // No cgroup v2 entry at all, and an affinity that could not be read: the online count.
  KernelFiles bare("/");
  // Overwrites the entry the constructor wrote, so no group is found and the affinity of 5 stands.
  write_file(bare.files.proc / "self" / "cgroup", "");
  EXPECT_EQ(usable_processors(5, bare.files), 5);
  // The online count depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(usable_processors(0, bare.files), 1);
}

// A thread limited to three processors (as `taskset -c 0-2` does) counts three.
TEST(Processors, CountsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  // The allowed set is read first because the thread below has to choose from it; fixed numbers
  // such as 0 to 2 could name processors this process may not use.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_LE(usable_processors(), CPU_COUNT(&all));
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "fewer than 3 processors allowed";
  long seen = 0;
  // With pid 0 sched_setaffinity acts on the calling thread, so a separate thread keeps the
  // narrower mask away from the rest of the test program.
  std::thread limited([&] {
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 3; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &three);
        ++n;
      }
    }
    if (sched_setaffinity(0, sizeof three, &three) == 0) seen = usable_processors();
  });
  // The join orders the thread's write to seen before the read below; seen is a plain long without
  // a lock.
  limited.join();
  // A processor quota on the machine running the test may bring the count below three.
  EXPECT_EQ(seen, std::min(3L, cgroup_processor_limit(SystemFiles{}).value_or(3)));
}

TEST(Processors, CountCanBeForcedForTests) {
  {
    ScopedProcessorCount twelve(12);
    EXPECT_EQ(usable_processors(), 12);
    // While both overrides are alive the later one wins, so 12 gives way to 0, which is then
    // raised to 1.
    ScopedProcessorCount none(0);
    EXPECT_EQ(usable_processors(), 1);  // never below one
  }
  EXPECT_GE(usable_processors(), 1);
}

}  // namespace
}  // namespace qm
