#include "platform/populate.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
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

}  // namespace
}  // namespace qm
