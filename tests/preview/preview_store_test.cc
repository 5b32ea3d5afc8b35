/*
 * Drives a preview store with a byte budget and checks which entries it drops and which paths it
 * hands back. Storing returns the files of evicted encoded entries, so the caller learns what is
 * no longer referenced; entries for originals are left out of that list.
 */
#include "preview/preview_store.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// No file is written, so the budget works on the size given here and not on the disk.
PreviewEntry encoded(const std::string& name, std::uint64_t size) {
  return PreviewEncoded{fs::path("/p") / name, size, "image/webp"};
}

TEST(PreviewStore, EvictsLeastRecentlyUsedByInsertOrRead) {
  PreviewStore store(100);
  EXPECT_TRUE(store.store("p1xaaaa", encoded("a", 40)).empty());
  EXPECT_TRUE(store.store("p2xbbbb", encoded("b", 40)).empty());
  EXPECT_TRUE(store.store("p3xcccc", PreviewOriginal{"/orig.jpg", FileFormat::jpeg}).empty());
  EXPECT_EQ(store.total_bytes(), 80u);
  // Without this read p1xaaaa would be the oldest entry and the first to go below.
  ASSERT_TRUE(store.read("p1xaaaa").has_value());  // a is now newer than b and the original

  auto gone = store.store("p4xdddd", encoded("d", 20));
  EXPECT_TRUE(gone.empty());  // 40 + 40 + 20 = 100: within budget, nothing evicted
  // 40 + 40 + 20 + 30 = 130 is over 100; dropping b brings it to 90 and eviction stops there.
  gone = store.store("p5xeeee", encoded("e", 30));
  ASSERT_EQ(gone, std::vector<fs::path>{"/p/b"});
  EXPECT_EQ(store.total_bytes(), 90u);
  EXPECT_TRUE(store.contains("p3xcccc"));  // within budget again before its turn
  EXPECT_FALSE(store.contains("p2xbbbb"));
}

TEST(PreviewStore, OriginalEntriesCountNothingAndDeleteNothing) {
  PreviewStore store(10);
  EXPECT_TRUE(store.store("p1xaaaa", PreviewOriginal{"/orig.png", FileFormat::png}).empty());
  EXPECT_EQ(store.total_bytes(), 0u);
  // 11 bytes exceed the budget of 10, so the older original goes although that frees nothing, and
  // the new entry stays.
  auto gone = store.store("p2xbbbb", encoded("b", 11));
  EXPECT_TRUE(gone.empty());  // the original was evicted but owns no file
  EXPECT_FALSE(store.contains("p1xaaaa"));
  EXPECT_EQ(store.total_bytes(), 11u);
}

TEST(PreviewStore, OverBudgetEntryStaysUntilTheNextInsert) {
  // The budget is 300 MiB, less than the first entry alone; an insert does not evict the entry it
  // adds.
  PreviewStore store(300ull << 20);
  EXPECT_TRUE(store.store("p1xaaaa", encoded("big", 400ull << 20)).empty());
  EXPECT_TRUE(store.contains("p1xaaaa"));
  EXPECT_EQ(store.encoded_paths(), std::vector<fs::path>{"/p/big"});
  auto gone = store.store("p2xbbbb", encoded("small", 1));
  EXPECT_EQ(gone, std::vector<fs::path>{"/p/big"});
  EXPECT_EQ(store.total_bytes(), 1u);
  // The newest alone over budget is kept too.
  gone = store.store("p3xcccc", encoded("huge", 500ull << 20));
  EXPECT_EQ(gone, std::vector<fs::path>{"/p/small"});
  EXPECT_TRUE(store.contains("p3xcccc"));
}

TEST(PreviewStore, KeyAndMimeForms) {
  EXPECT_EQ(preview_key(12, "03fa"), "p12x03fa");
  EXPECT_EQ(preview_mime_type(FileFormat::svg), "image/svg+xml");
  EXPECT_EQ(preview_mime_type(FileFormat::heic), "image/heic");
  // JPEG XL is a picture format too, so callers cannot count on a MIME type for each picture.
  EXPECT_EQ(preview_mime_type(FileFormat::jxl), std::nullopt);
  EXPECT_EQ(preview_mime_type(FileFormat::mp4), std::nullopt);
}

}  // namespace
}  // namespace qm
