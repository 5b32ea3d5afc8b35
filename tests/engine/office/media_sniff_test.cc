/*
 * Pins down, mostly through tables of short inputs, how media bytes are recognised and how package
 * names and XML are read. The sniffers look at leading bytes and give no kind for a prefix that is
 * cut short or unknown. The later tests cover the extension given to a nested job's input, the
 * resolving of hrefs to entry names, and the finding of rootfiles in a container document.
 */
#include "engine/office/media_sniff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/office/embedded_media.h"
#include "engine/office/package_xml.h"

namespace qm::office {
namespace {

using namespace std::string_literals;

TEST(OfficeSniff, ImageKinds) {
  // The signature sits at offset 40, after 4 + 36 bytes, and the last x makes 45. The row cut to
  // 44 bytes still holds the whole signature, yet expects no kind.
  const std::string emf = "\x01\0\0\0"s + std::string(36, 'x') + " EMF" + "x";
  // Rows with nulls inside need the s suffix. Without it the string ends at its first null, so the
  // first wmf row passes just four bytes.
  const struct {
    std::string bytes;
    std::optional<std::string_view> kind;
  } cases[] = {
      {"\xFF\xD8", std::nullopt},
      {"\xFF\xD8\xFF", "jpeg"},
      {"\x89PN", std::nullopt},
      {"\x89PNG\r\n", "png"},
      {"GIF89a", "gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "webp"},
      {"RIFF\0\0\0\0WEBP"s, "webp"},
      {"RIFF\0\0\0\0WEB"s, std::nullopt},
      {emf, "emf"},
      {emf.substr(0, 44), std::nullopt},
      {"\xD7\xCD\xC6\x9A\0\0", "wmf"},
      {"\x01\0\x09\0\0\0"s, "wmf"},
      {"II*\0\x08"s, "tiff"},
      {"MM\0*"s, "tiff"},
      {"<?xml version='1.0'?><x/>", "svg"},
      {"<svg xmlns='x'/>", "svg"},
      {"<?xm", std::nullopt},
      {"PK\3\4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_kind(c.bytes), c.kind) << c.bytes;
}

TEST(OfficeSniff, ContainerKinds) {
  // The size bytes are a separate literal because a hex escape takes every hex digit after it: the
  // f of ftyp would join \x20.
  const struct {
    std::string bytes;
    std::optional<std::string_view> kind;
  } cases[] = {
      {"\0\0\0\x20" "ftypisom"s, "isobmff"},
      {"\0\0\0\x08" "moov"s, "isobmff"},
      {"\0\0\0\x08" "mdat"s, "isobmff"},
      {"\0\0\0\x08" "wide"s, "isobmff"},
      {"\0\0\0\x08" "free"s, "isobmff"},
      {"\xFF\xF1", "mpeg-audio"},
      {"\xFF\x10", std::nullopt},
      {"\xFF", std::nullopt},
      {"ID3", "mpeg-audio"},
      {"\xFF\xFB\x90", "mpeg-audio"},
      {"RIF", std::nullopt},
      {"RIFF\0\0\0\0WAVE"s, "riff"},
      {"ID3\x04\0", "mpeg-audio"},
      {"\x1A\x45\xDF\xA3\x01", "ebml"},
      {"OggS\0", "ogg"},
      {"fLaC\0", "flac"},
      {"FORM\0\0\0\0AIFF"s, "aiff"},
      {"<?xml ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_container(c.bytes), c.kind) << c.bytes;
}

TEST(OfficeSniff, NestedInputExtension) {
  EXPECT_EQ(nested_extension("ppt/media/media1.mp4"), "mp4");
  // The last dot decides, and the trailing ~ is dropped. Below, a dot in a folder name does not
  // count, and a long extension is cut to eight characters.
  EXPECT_EQ(nested_extension("word/media/clip.m4v.bak~"), "bak");
  EXPECT_EQ(nested_extension("xl/media/noext"), "bin");
  EXPECT_EQ(nested_extension("a.b/noext"), "bin");
  EXPECT_EQ(nested_extension("media/clip.abcdefghij"), "abcdefgh");
  EXPECT_EQ(nested_extension("media/clip."), "");
}

TEST(OfficeXml, HrefsResolveAgainstThePackageFolder) {
  EXPECT_EQ(resolve_href("OEBPS", "images/cover%20art.jpg"), "OEBPS/images/cover art.jpg");
  EXPECT_EQ(resolve_href("OEBPS", "../img/x.png"), "img/x.png");
  EXPECT_EQ(resolve_href("", "./a//b/../c.png"), "a/c.png");
  // Surplus .. steps stop at the package root, and an incomplete or invalid escape stays as
  // written.
  EXPECT_EQ(resolve_href("A", "../../x%2"), "x%2");
  EXPECT_EQ(resolve_href("A", "%zz%41"), "A/%zzA");
  // A decoded byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(resolve_href("", "%FF.png"), "\xEF\xBF\xBD.png");
}

TEST(OfficeXml, RootfilesAndNoEntityExpansion) {
  const auto doc = parse_package_xml(
      R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
      R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="x"/>)"
      R"(<rootfile full-path="second.opf"/></rootfiles></container>)");
  ASSERT_TRUE(doc);
  EXPECT_EQ(container_rootfile_path(doc), (std::vector<std::string>{"OEBPS/content.opf", "second.opf"}));

  // An external entity is never loaded or substituted; in an attribute it is not well-formed.
  const auto xxe = parse_package_xml(
      R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY e SYSTEM "file:///etc/hostname">]>)"
      R"(<c><rootfile full-path="ok"/>&e;</c>)");
  ASSERT_TRUE(xxe);
  // The rootfile is found although the root is a plain c with no namespace and no rootfiles
  // element around it.
  EXPECT_EQ(container_rootfile_path(xxe), std::vector<std::string>{"ok"});
  EXPECT_FALSE(parse_package_xml(
      R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY e SYSTEM "file:///etc/hostname">]>)"
      R"(<c><rootfile full-path="a&e;b"/></c>)"));
  EXPECT_FALSE(parse_package_xml("<a><b></a>"));
  EXPECT_FALSE(parse_package_xml("<a x='\xFF'/>"));
}

}  // namespace
}  // namespace qm::office
