#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quality/recursive_gaussian.h"

namespace qm {
namespace {

// Freed large planes are kept for reuse up to the limit, reused by the next plane of their size,
// and all given back on release.
TEST(PlaneStorage, FreedBlocksAreKeptUpToTheLimitAndGivenBack) {
  release_plane_blocks();
  constexpr size_t kBlock = size_t{8} << 20;
  const size_t count = kPlaneBlockCacheLimit / kBlock + 4;
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(allocate_plane_storage(kBlock));
  for (void* p : blocks) free_plane_storage(p, kBlock);
  const size_t held = plane_blocks_held();
  EXPECT_LE(held, kPlaneBlockCacheLimit);
  EXPECT_GT(held, kPlaneBlockCacheLimit - kBlock);

  void* again = allocate_plane_storage(kBlock);
  EXPECT_EQ(plane_blocks_held(), held - kBlock);
  free_plane_storage(again, kBlock);
  EXPECT_EQ(plane_blocks_held(), held);

  release_plane_blocks();
  EXPECT_EQ(plane_blocks_held(), 0u);
}

// A reserve lets the cache keep its bytes more while it lives and after it ends (for the next job);
// the next reserve to end takes the first's place, the oldest blocks going back first.
TEST(PlaneStorage, AReserveKeepsItsBytesWarmUntilTheNextEnds) {
  release_plane_blocks();
  constexpr size_t kBlock = size_t{8} << 20;
  const auto churn = [](size_t bytes) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < bytes / kBlock; ++i) blocks.push_back(allocate_plane_storage(kBlock));
    for (void* p : blocks) free_plane_storage(p, kBlock);
  };
  {
    const PlaneBlockReserve job(8 * kBlock);
    EXPECT_EQ(plane_block_limit(), kPlaneBlockCacheLimit + 8 * kBlock);
    churn(kPlaneBlockCacheLimit + 8 * kBlock);
    EXPECT_EQ(plane_blocks_held(), kPlaneBlockCacheLimit + 8 * kBlock);
  }
  EXPECT_EQ(plane_blocks_held(), kPlaneBlockCacheLimit + 8 * kBlock);
  {
    const PlaneBlockReserve next(2 * kBlock);
    void* warm = allocate_plane_storage(kBlock);  // taken from the kept blocks
    EXPECT_EQ(plane_blocks_held(), kPlaneBlockCacheLimit + 7 * kBlock);
    free_plane_storage(warm, kBlock);
  }
  EXPECT_EQ(plane_blocks_held(), kPlaneBlockCacheLimit + 2 * kBlock);
  release_plane_blocks();
  EXPECT_EQ(plane_blocks_held(), 0u);
  EXPECT_EQ(plane_block_limit(), kPlaneBlockCacheLimit);
}

// A block of a size none kept has first sends back as many kept bytes, oldest first, as long as
// more than the limit is kept: the kept and the used planes never take more than the used ones
// did at their peak and the limit.
TEST(PlaneStorage, ANewSizeTakesTheRoomOfKeptBlocksPastTheLimit) {
  release_plane_blocks();
  constexpr size_t kBlock = size_t{8} << 20;
  constexpr size_t kAtLimit = kPlaneBlockCacheLimit / kBlock;
  const PlaneBlockReserve job(6 * kBlock);
  std::vector<void*> blocks;
  for (size_t i = 0; i < kAtLimit + 6; ++i) blocks.push_back(allocate_plane_storage(kBlock));
  for (void* p : blocks) free_plane_storage(p, kBlock);
  ASSERT_EQ(plane_blocks_held(), (kAtLimit + 6) * kBlock);

  void* larger = allocate_plane_storage(2 * kBlock + 1);  // more than two kept blocks
  EXPECT_EQ(plane_blocks_held(), (kAtLimit + 3) * kBlock);
  void* same = allocate_plane_storage(kBlock);  // still kept: taken, nothing sent back
  EXPECT_EQ(plane_blocks_held(), (kAtLimit + 2) * kBlock);
  void* other = allocate_plane_storage(4 * kBlock);  // sends back only what is past the limit
  EXPECT_EQ(plane_blocks_held(), kPlaneBlockCacheLimit);

  free_plane_storage(other, 4 * kBlock);
  free_plane_storage(same, kBlock);
  free_plane_storage(larger, 2 * kBlock + 1);
  release_plane_blocks();
}

// A block of a size none kept takes the head of the smallest larger kept block, whose tail goes
// back; a size kept is still taken whole.
TEST(PlaneStorage, ANewSizeTakesTheHeadOfTheSmallestLargerBlock) {
  release_plane_blocks();
  constexpr size_t kBlock = size_t{8} << 20;
  const PlaneBlockReserve job(16 * kBlock);
  void* small = allocate_plane_storage(kBlock);
  void* large = allocate_plane_storage(4 * kBlock);
  void* exact = allocate_plane_storage(2 * kBlock);
  free_plane_storage(small, kBlock);
  free_plane_storage(large, 4 * kBlock);
  free_plane_storage(exact, 2 * kBlock);
  ASSERT_EQ(plane_blocks_held(), 7 * kBlock);

  void* head = allocate_plane_storage(kBlock / 2);  // from the 8 MiB block
  EXPECT_EQ(head, small);
  EXPECT_EQ(plane_blocks_held(), 6 * kBlock);
  void* same = allocate_plane_storage(2 * kBlock);  // the kept block of its size
  EXPECT_EQ(same, exact);
  void* more = allocate_plane_storage(3 * kBlock);  // the head of the 32 MiB block
  EXPECT_EQ(more, large);
  EXPECT_EQ(plane_blocks_held(), 0u);
  std::memset(head, 1, kBlock / 2);  // the heads are whole planes' memory
  std::memset(more, 1, 3 * kBlock);

  free_plane_storage(head, kBlock / 2);
  free_plane_storage(same, 2 * kBlock);
  free_plane_storage(more, 3 * kBlock);
  EXPECT_EQ(plane_blocks_held(), kBlock / 2 + 5 * kBlock);
  release_plane_blocks();
}

}  // namespace
}  // namespace qm
