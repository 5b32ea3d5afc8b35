/*
 * Checks the steps that lead from an e-book's container file to its cover: finding the package
 * document, finding the cover's href in it, and resolving that href against the document's own
 * path. Each step is tested apart on short literal inputs. The two XML lookups answer none when
 * the input is malformed or lacks the value.
 */
#include "preview/package_cover.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

// A cover is marked either by the word cover-image among an item's properties or by a meta named
// cover whose content is an item's id. An id without an item and an empty href both give none.
TEST(PackageCover, OpfCoverLookup) {
  struct Case {
    const char* opf;
    std::optional<std::string> href;
  } cases[] = {
      {R"(<package xmlns="http://www.idpf.org/2007/opf"><manifest><item id="a" href="a.xhtml"/>)"
       R"(<item id="c" href="img/c.jpg" properties="svg cover-image"/></manifest></package>)",
       "img/c.jpg"},
      {R"(<package><metadata><meta name="cover" content="pic"/></metadata><manifest>)"
       R"(<item id="pic" href="cover.png"/></manifest></package>)",
       "cover.png"},
      {R"(<package><metadata><meta name="cover" content="missing"/></metadata></package>)",
       std::nullopt},
      {R"(<package><manifest><item id="c" href="" properties="cover-image"/></manifest></package>)",
       std::nullopt},
      // Entities are not expanded and no DTD is fetched.
      {R"(<!DOCTYPE package [<!ENTITY h "evil.png">]><package><manifest>)"
       R"(<item id="c" href="&h;" properties="cover-image"/></manifest></package>)",
       std::nullopt},
      {R"(<!DOCTYPE package SYSTEM "http://example.invalid/x.dtd"><package/>)", std::nullopt},
      {"not xml at all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opf);
    EXPECT_EQ(opf_cover_href(c.opf), c.href);
  }
}

// An href starts from the folder of the package document. The fragment is dropped, %20 becomes a
// space, and surplus parent steps stop at the package root: three steps up from a/b still give
// c.png.
TEST(PackageCover, HrefsResolveInsideThePackage) {
  EXPECT_EQ(resolve_package_href("OPS/book.opf", "img/c%20d.jpg#x"), "OPS/img/c d.jpg");
  EXPECT_EQ(resolve_package_href("book.opf", "./c.png"), "c.png");
  EXPECT_EQ(resolve_package_href("a/b/book.opf", "../../../c.png"), "c.png");
  EXPECT_EQ(resolve_package_href("a/book.opf", "/top.png"), "top.png");
}

TEST(PackageCover, ContainerRootfile) {
  EXPECT_EQ(container_rootfile(
                R"(<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
                R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
                R"(</rootfiles></container>)"),
            std::optional<std::string>("OEBPS/content.opf"));
  EXPECT_EQ(container_rootfile("<container><rootfiles><rootfile/></rootfiles></container>"),
            std::nullopt);
  EXPECT_EQ(container_rootfile("<"), std::nullopt);
}

}  // namespace
}  // namespace qm::app
