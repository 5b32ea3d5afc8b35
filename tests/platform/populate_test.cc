#include "platform/populate.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm {
namespace {

// Every whole page of the range is backed once it returns (in steps, across step bounds), the
// pages around it are not, and the memory reads zero.
TEST(PopulatePages, BacksTheWholePagesOfTheRange) {
  constexpr size_t kPage = 4096;
  const struct {
    size_t offset, bytes;  // from a mapping's start
    size_t first, last;    // pages expected backed: [first, last)
  } cases[] = {
      {0, 3 * kPopulateStepBytes, 0, 3 * kPopulateStepBytes / kPage},
      {100, kPopulateStepBytes + 5 * kPage, 1, (kPopulateStepBytes + 5 * kPage) / kPage},
      {kPage, kPage - 1, 0, 0},
      {3 * kPage, 0, 0, 0},
  };
  const size_t span = 4 * kPopulateStepBytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.bytes));
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* base = static_cast<unsigned char*>(m);
    madvise(m, span, MADV_NOHUGEPAGE);  // pages counted one by one
    populate_pages(base + c.offset, c.bytes);
    std::vector<unsigned char> resident(span / kPage);
    ASSERT_EQ(mincore(m, span, resident.data()), 0);
    for (size_t i = 0; i < resident.size(); ++i)
      ASSERT_EQ(resident[i] & 1, (i >= c.first && i < c.last) ? 1 : 0) << "page " << i;
    for (size_t i = c.first * kPage; i < c.last * kPage; i += kPage) ASSERT_EQ(base[i], 0);
    munmap(m, span);
  }
}

// The mapping of /proc/self/smaps that holds `at`: its bounds and whether it is advised for huge
// pages (VmFlags "hg"); none when it is not listed.
struct Advised {
  uintptr_t from = 0, to = 0;
  bool huge = false;
};
std::optional<Advised> mapping_at(uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  std::optional<Advised> found;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      if (found) return found;  // the next mapping starts: the one found had no flags line
      if (at >= from && at < to) found = Advised{from, to, false};
      continue;
    }
    if (found && line.rfind("VmFlags:", 0) == 0) {
      found->huge = line.find(" hg") != std::string::npos;
      return found;
    }
  }
  return found;
}

// Only the whole huge pages inside the range are advised: the mapping is split at their bounds,
// the partial huge pages at either end keep their flags, and a range holding no whole huge page
// changes nothing.
TEST(AdviseHugePages, AdvisesTheWholeHugePagesInside) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  constexpr uintptr_t kPage = 4096;
  const struct {
    uintptr_t offset, bytes;  // from a huge page's start
    uintptr_t first, last;    // the advised part: [first, last), none when equal
  } cases[] = {
      {kPage, 3 * kHuge, kHuge, 3 * kHuge},
      {0, 2 * kHuge, 0, 2 * kHuge},
      {kPage, kHuge, 0, 0},
  };
  const size_t span = 6 * kHuge;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.bytes));
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    // A huge page's start inside the mapping, the unaligned head given back.
    const uintptr_t base = (reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1);
    // Mark the pages next to the range apart, so the kernel keeps the test's mapping its own.
    madvise(reinterpret_cast<void*>(base), 4 * kHuge, MADV_NOHUGEPAGE);
    const auto before = mapping_at(base);
    if (!before) GTEST_SKIP() << "no /proc/self/smaps";
    advise_huge_pages(reinterpret_cast<void*>(base + c.offset), c.bytes);
    for (uintptr_t at = base; at < base + 4 * kHuge; at += kHuge / 2) {
      const auto now = mapping_at(at);
      ASSERT_TRUE(now);
      const bool inside = at - base >= c.first && at - base < c.last;
      EXPECT_EQ(now->huge, inside) << "at " << (at - base);
      if (inside) {
        EXPECT_EQ(now->from, base + c.first);
        EXPECT_EQ(now->to, base + c.last);
      }
    }
    munmap(m, span);
  }
}

}  // namespace
}  // namespace qm
