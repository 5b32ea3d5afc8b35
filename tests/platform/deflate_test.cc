/*
 * Round-trips one repetitive text through the deflate helpers and checks both the bytes and the
 * status that each reader reports. The one-shot calls run with the raw and the zlib wrapper; the
 * streamed compressor then feeds the reader that hands its output to a callback piece by piece.
 * Last, the size-only counter is compared with the length of real compressed output.
 */
#include "platform/deflate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace qm {
namespace {

// The row numbers repeat every 37 rows, so the text packs well below a quarter of its length,
// which the streamed test relies on.
std::string sample_text() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "row " + std::to_string(i % 37) + " of a sample\n";
  return s;
}

TEST(Deflate, ExactInflateOfBothWrappers) {
  const std::string text = sample_text();
  for (const DeflateWrapper w : {DeflateWrapper::raw, DeflateWrapper::zlib}) {
    const std::string packed = deflate_best(text, w);
    struct Case {
      const char* what;
      std::string stream;
      uint64_t size;
      Inflated::Status want;
    };
    // The declared size has to match exactly: one byte off either way gives wrong_size although
    // the stream is intact, while a damaged stream gives corrupt.
    const Case cases[] = {
        {"whole", packed, text.size(), Inflated::Status::ok},
        {"trailing bytes ignored", packed + "tail", text.size(), Inflated::Status::ok},
        {"declared too small", packed, text.size() - 1, Inflated::Status::wrong_size},
        {"declared too large", packed, text.size() + 1, Inflated::Status::wrong_size},
        {"cut in half", packed.substr(0, packed.size() / 2), text.size(), Inflated::Status::corrupt},
        {"not deflate", std::string(64, '\xff'), text.size(), Inflated::Status::corrupt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w == DeflateWrapper::raw ? "raw: " : "zlib: ") + c.what);
      const Inflated got = inflate_exact(c.stream, w, c.size);
      EXPECT_EQ(got.status, c.want);
      if (c.want == Inflated::Status::ok) EXPECT_EQ(got.bytes, text);
      else EXPECT_TRUE(got.bytes.empty());
    }
  }
  // The zlib stream also reads through the capped inflater.
  EXPECT_EQ(zlib_inflate_capped(zlib_compress_best(text), text.size()).bytes, text);
}

// Inflated and compressed piece by piece, as a stream too large to hold goes.
TEST(Deflate, PiecewiseInflateAndStreamedDeflate) {
  const std::string text = sample_text();
  ZlibStreamDeflater deflater;
  // The last piece may be shorter than 1000 bytes, as substr clips at the end of the view.
  for (size_t at = 0; at < text.size(); at += 1000)
    ASSERT_TRUE(deflater.add(std::string_view(text).substr(at, 1000)));
  const std::optional<std::string> packed = deflater.finish();
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), text.size() / 4);

  std::string back;
  size_t pieces = 0;
  const auto keep = [&](std::string_view piece) {
    back.append(piece);
    ++pieces;
    return true;
  };
  EXPECT_EQ(zlib_inflate_pieces(*packed, text.size(), keep), PipedInflate::ok);
  EXPECT_EQ(back, text);
  EXPECT_GT(pieces, 0u);
  // The failing runs may still append to back, so back is compared before them.
  EXPECT_EQ(zlib_inflate_pieces(*packed, text.size() - 1, keep), PipedInflate::over_cap);
  EXPECT_EQ(zlib_inflate_pieces(packed->substr(0, packed->size() / 2), text.size(), keep),
            PipedInflate::corrupt);
  EXPECT_EQ(zlib_inflate_pieces(*packed, text.size(), [](std::string_view) { return false; }),
            PipedInflate::stopped);
}

TEST(Deflate, SizerAndCrcAgreeWithTheCoders) {
  const std::string text = sample_text();
  // One sizer measures two inputs in a row, so a count left over from the first would show in the
  // size for "abc".
  DeflateSizer sizer(1);
  EXPECT_EQ(sizer.raw_size(text), deflate_compress(text, 1, DeflateWrapper::raw)->size());
  EXPECT_EQ(sizer.raw_size("abc"), deflate_compress("abc", 1, DeflateWrapper::raw)->size());
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(crc32_of(""), 0u);
}

}  // namespace
}  // namespace qm
