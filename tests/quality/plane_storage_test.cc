#include <gtest/gtest.h>

#include <cstdint>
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

// A block larger than every kept one is made of the largest kept blocks, moved side by side (the
// last one's tail stays kept), and fresh memory past them; kept blocks only ever shrink, so the
// kept and the used planes never take more than the used ones did at their peak and the limit.
TEST(PlaneStorage, ALargerSizeIsMadeOfKeptBlocksSideBySide) {
  release_plane_blocks();
  constexpr size_t kBlock = size_t{8} << 20;
  const PlaneBlockReserve job(16 * kBlock);
  struct Case {
    size_t bytes;       // asked for
    size_t held_after;  // of the three kept blocks' 24 MiB
  };
  const Case cases[] = {
      {2 * kBlock + kBlock / 2, 4 << 20},  // two whole blocks and the head of the third
      {3 * kBlock, 0},                     // all three
      {4 * kBlock + 1, 0},                 // all three and fresh pages past them
  };
  for (const Case& c : cases) {
    std::vector<void*> kept;
    for (int i = 0; i < 3; ++i) kept.push_back(allocate_plane_storage(kBlock));
    for (void* p : kept) std::memset(p, 7, kBlock);
    for (void* p : kept) free_plane_storage(p, kBlock);
    ASSERT_EQ(plane_blocks_held(), 3 * kBlock);

    auto* block = static_cast<unsigned char*>(allocate_plane_storage(c.bytes));
    EXPECT_EQ(plane_blocks_held(), c.held_after) << c.bytes;
    std::memset(block, 1, c.bytes);  // every page of it is the block's own
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[c.bytes - 1], 1);
    void* same = allocate_plane_storage(kBlock / 2);  // a kept tail serves a smaller block
    if (c.held_after != 0) EXPECT_EQ(plane_blocks_held(), 0u);
    std::memset(same, 2, kBlock / 2);
    EXPECT_EQ(block[c.bytes - 1], 1);  // apart from the block
    free_plane_storage(same, kBlock / 2);
    free_plane_storage(block, c.bytes);
    release_plane_blocks();
  }
}

// A block of a size none kept takes the head of the smallest larger kept block, whose tail stays
// kept; a size kept is still taken whole.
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
  EXPECT_EQ(plane_blocks_held(), 7 * kBlock - kBlock / 2);
  void* same = allocate_plane_storage(2 * kBlock);  // the kept block of its size
  EXPECT_EQ(same, exact);
  void* more = allocate_plane_storage(3 * kBlock);  // the head of the 32 MiB block
  EXPECT_EQ(more, large);
  EXPECT_EQ(plane_blocks_held(), kBlock + kBlock / 2);  // the two tails
  std::memset(head, 1, kBlock / 2);  // the heads are whole planes' memory
  std::memset(more, 1, 3 * kBlock);

  free_plane_storage(head, kBlock / 2);
  free_plane_storage(same, 2 * kBlock);
  free_plane_storage(more, 3 * kBlock);
  EXPECT_EQ(plane_blocks_held(), 7 * kBlock);
  release_plane_blocks();
}

// Planes from kSmallPlaneBytes up to a huge page are kept too, at whole pages, and serve only
// planes of that class: a large block is never made of them. Smaller ones are not kept.
TEST(PlaneStorage, SmallPlanesAreKeptApartFromLargeOnes) {
  release_plane_blocks();
  const PlaneBlockReserve job(size_t{64} << 20);
  constexpr size_t kSmall = size_t{256} << 10;
  void* tiny = allocate_plane_storage(kSmallPlaneBytes - 4);
  free_plane_storage(tiny, kSmallPlaneBytes - 4);
  EXPECT_EQ(plane_blocks_held(), 0u);

  void* small = allocate_plane_storage(kSmall - 100);
  std::memset(small, 3, kSmall - 100);
  free_plane_storage(small, kSmall - 100);
  EXPECT_EQ(plane_blocks_held(), kSmall);  // whole pages
  void* large = allocate_plane_storage(size_t{4} << 20);
  EXPECT_EQ(plane_blocks_held(), kSmall);  // not taken into the large block
  void* again = allocate_plane_storage(kSmall);
  EXPECT_EQ(again, small);
  EXPECT_EQ(plane_blocks_held(), 0u);
  void* head = allocate_plane_storage(kSmall / 2);
  free_plane_storage(again, kSmall);
  void* part = allocate_plane_storage(kSmall / 4);  // the head of the larger small block
  EXPECT_EQ(part, again);
  EXPECT_EQ(plane_blocks_held(), kSmall - kSmall / 4);
  std::memset(part, 1, kSmall / 4);
  std::memset(head, 1, kSmall / 2);
  std::memset(large, 1, size_t{4} << 20);
  free_plane_storage(part, kSmall / 4);
  free_plane_storage(head, kSmall / 2);
  free_plane_storage(large, size_t{4} << 20);
  EXPECT_EQ(plane_blocks_held(), kSmall + kSmall / 2 + (size_t{4} << 20));
  release_plane_blocks();
  EXPECT_EQ(plane_blocks_held(), 0u);
}

// A freed block is kept at whole pages below half a huge page and at whole huge pages above it;
// below kSmallPlaneBytes it is not kept. A block of exactly half a huge page (a 512 × 512 tile's
// plane) takes half of one, its other half kept for the next such block.
TEST(PlaneStorage, ABlockIsKeptAtTheSizeItsClassRoundsTo) {
  constexpr size_t kMiB = size_t{1} << 20;
  const struct {
    size_t bytes, held;
  } cases[] = {
      {kSmallPlaneBytes - 4, 0},
      {kSmallPlaneBytes, kSmallPlaneBytes},
      {kMiB - 1, kMiB},
      {kMiB, 2 * kMiB},  // both halves of its huge page
      {kMiB + 1, 2 * kMiB},
      {2 * kMiB - 1, 2 * kMiB},
      {2 * kMiB, 2 * kMiB},
      {2 * kMiB + 1, 4 * kMiB},
  };
  const PlaneBlockReserve job(size_t{64} << 20);
  for (const auto& c : cases) {
    release_plane_blocks();
    void* p = allocate_plane_storage(c.bytes);
    std::memset(p, 5, c.bytes);
    free_plane_storage(p, c.bytes);
    EXPECT_EQ(plane_blocks_held(), c.held) << c.bytes;
  }
  release_plane_blocks();
  void* first = allocate_plane_storage(kMiB);
  EXPECT_EQ(plane_blocks_held(), kMiB);  // the other half
  void* second = allocate_plane_storage(kMiB);
  EXPECT_EQ(plane_blocks_held(), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) / (2 * kMiB), reinterpret_cast<uintptr_t>(second) / (2 * kMiB));
  std::memset(first, 1, kMiB);
  std::memset(second, 2, kMiB);
  EXPECT_EQ(static_cast<unsigned char*>(first)[kMiB - 1], 1);
  free_plane_storage(first, kMiB);
  free_plane_storage(second, kMiB);
  EXPECT_EQ(plane_blocks_held(), 2 * kMiB);
  release_plane_blocks();
  EXPECT_EQ(plane_blocks_held(), 0u);
}

}  // namespace
}  // namespace qm
