#include "preview/lru_cache.h"

#include <gtest/gtest.h>

#include "preview/file_key.h"

namespace qm {
namespace {

Picture bytes_of(size_t n) { return make_picture(std::string(n, 'x'), "image/png"); }

TEST(LruCache, BudgetTicksAndCosts) {
  LruCache c;
  // A picture larger than the whole budget stays, alone; the next insert evicts it.
  c.put("a", bytes_of(5000), 1000);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.total(), 5064u);
  c.put("b", bytes_of(100), 1000);
  EXPECT_FALSE(c.get("a"));
  EXPECT_EQ(c.total(), 164u);

  // A miss still advances the counter; an entry read often survives eviction.
  const std::uint64_t before = c.counter();
  EXPECT_FALSE(c.get("nothing"));
  EXPECT_EQ(c.counter(), before + 1);
  c.put("c", bytes_of(100), 1000);
  ASSERT_TRUE(c.get("b"));
  c.put("d", bytes_of(700), 1000);  // 164 + 164 + 764 > 1000: the oldest ("c") goes
  EXPECT_TRUE(c.get("b"));
  EXPECT_FALSE(c.get("c"));
  EXPECT_TRUE(c.get("d"));

  // Re-inserting a key with a smaller picture lowers the total by the difference.
  const std::uint64_t total = c.total();
  c.put("d", bytes_of(200), 1000);
  EXPECT_EQ(c.total(), total - 500);

  // An entry without bytes costs 64 and comes back without bytes.
  c.put("e", Picture{nullptr, "image/png"}, 1000);
  EXPECT_EQ(c.total(), total - 500 + 64);
  auto empty = c.get("e");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_bytes());

  c.clear();
  EXPECT_EQ(c.total(), 0u);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_GT(c.counter(), before);  // the counter keeps its value
}

TEST(FileKey, PathSizeAndTime) {
  EXPECT_EQ(file_key("/a/b.jpg", 12, 1500), std::string("/a/b.jpg\0" "12\0" "1500", 16));
  EXPECT_EQ(file_key("/a", 0, -5), std::string("/a\0" "0\0" "0", 6));
  FileStat st;
  st.size = 3;
  st.modified = {2, 999'999'999};
  EXPECT_EQ(file_key("/x", st), std::string("/x\0" "3\0" "2999", 9));
}

}  // namespace
}  // namespace qm
