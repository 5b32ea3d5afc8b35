/*
 * Compresses small assets with brotli, puts them in a bundle and checks that a lookup by exact
 * path gives back the original bytes with a content type taken from the extension. Damaged streams
 * must decode to nothing. The last test runs the same lookups over the assets built into the
 * program, where path order matters because lookups bisect.
 */
#include "lib/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::app {
namespace {

// `size` goes in as the room available and comes back as the bytes written, so the buffer is cut
// to it afterwards.
std::vector<unsigned char> brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(AssetBundle, FindsOnlyExactPathsAndRoundTripsBytes) {
  std::string font(70000, '\0');
  // Fills the font with binary data: byte 1 is 7919 >> 3 = 989, of which the low eight bits, 221,
  // are kept.
  for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>((i * 7919) >> 3);
  auto a = brotli("<!doctype html>"), b = brotli("export {}"), c = brotli(font);
  // Listed in ascending path order, as a bisecting lookup needs. The entries point into a, b and
  // c, which must outlive the bundle.
  const AssetEntry entries[] = {
      {"/assets/index-AbC_12-x.js", b.data(), b.size()},
      {"/assets/inter-latin-Zz9_Zz9-.woff2", c.data(), c.size()},
      {"/index.html", a.data(), a.size()},
  };
  AssetBundle bundle(entries);

  auto page = bundle.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<!doctype html>");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  auto woff = bundle.lookup("/assets/inter-latin-Zz9_Zz9-.woff2");
  ASSERT_TRUE(woff);
  EXPECT_EQ(woff->bytes, font);  // the same bytes that went in
  EXPECT_EQ(woff->content_type, "font/woff2");
  EXPECT_EQ(bundle.lookup("/assets/index-AbC_12-x.js")->content_type,
            "text/javascript; charset=utf-8");

  for (const char* miss : {"index.html", "/index.htm", "/assets/index-AbC_12-y.js", "/", "",
                           "/INDEX.html", "/index.html/"})
    EXPECT_FALSE(bundle.lookup(miss)) << miss;
}

TEST(AssetBundle, MalformedStreamIsAbsent) {
  auto good = brotli("hello");
  // One byte short, so the stream never reaches its end; the next case has one byte too many after
  // it.
  std::vector<unsigned char> cut(good.begin(), good.end() - 1);
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0x42);
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(cut.data(), cut.size()));
  EXPECT_FALSE(brotli_decode(trailing.data(), trailing.size()));
  EXPECT_FALSE(brotli_decode(junk, sizeof junk));
  EXPECT_EQ(*brotli_decode(good.data(), good.size()), "hello");
}

TEST(AssetBundle, ContentTypes) {
  EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css; charset=utf-8");
  // The dot belongs to a directory, so it must not count as the start of an extension.
  EXPECT_EQ(content_type_for("/assets/a.b/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/assets/x.svg"), "image/svg+xml");
}

TEST(AssetBundle, EmbeddedFrontEndHasItsPage) {
  AssetBundle bundle = embedded_assets();
  auto page = bundle.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("id=\"root\""), std::string::npos);
  // Sorted by path, so a lookup can bisect; every entry decodes.
  auto entries = bundle.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) {
      // Strictly less, so a duplicate path fails as well as a misplaced one.
      EXPECT_LT(std::string_view(entries[i - 1].path), std::string_view(entries[i].path));
    }
    EXPECT_EQ(entries[i].path[0], '/');
    EXPECT_TRUE(bundle.lookup(entries[i].path)) << entries[i].path;
  }
}

}  // namespace
}  // namespace qm::app
