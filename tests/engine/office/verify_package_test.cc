/*
 * Feeds pairs of archives, an original and its repacked form, to verify_office_package and
 * compares the finding with the expected text. The table runs from structural damage (lost or
 * renamed entries) through changed contents to pictures and films that changed format or size.
 * Each row also says which entries the repack claims to have replaced, and that decides how
 * strictly an entry is compared.
 */
#include "engine/office/verify_package.h"

#include <gtest/gtest.h>

#include <set>

#include "support/png_bytes.h"
#include "support/image_fixtures.h"
#include "support/zip_fixture.h"

namespace qm::office {
namespace {

using test::CraftedEntry;
using test::craft_zip;
using namespace std::string_literals;

TEST(OfficeVerify, FindingsTable) {
  // 8 × 8 pixels of four bytes make the 256 bytes.
  const std::string png = test::rgba_png(8, 8, std::vector<uint8_t>(256, 9));
  const std::string jpeg = test::make_jpeg(40, 24), narrow = test::make_jpeg(20, 24);
  // The literal is split because the "f" of "ftyp" is a hex digit and would be read as part of
  // \x20. The s suffix applies to the joined literal and keeps its leading NULs.
  const std::string mp4 = "\0\0\0\x20" "ftypisom"s + std::string(64, 'm');
  const std::string wav = "RIFF\0\0\0\0WAVEfmt "s + std::string(64, 'w');
  const auto one = [](std::string name, std::string data, uint16_t method = 0) {
    return craft_zip({CraftedEntry{.name = std::move(name), .data = std::move(data), .method = method}});
  };
  const struct Case {
    std::string what;
    std::string original, repacked;
    // These are entry indices. A replaced media entry may differ in its bytes but must keep its
    // format and size; an unread one, such as method 14, cannot be inflated, so its stored payload
    // is compared instead.
    std::set<size_t> replaced, media, unread;
    bool mimetype;
    // No value means the pair is accepted.
    std::optional<std::string> finding;
  } cases[] = {
      {"entry lost",
       craft_zip({{.name = "a", .data = "1"}, {.name = "b", .data = "2"}}), one("a", "1"), {}, {}, {},
       false, "2 entries became 1"},
      {"renamed", one("a", "1"), one("b", "1"), {}, {}, {}, false, "entry 0 renamed (a)"},
      {"dir became file", one("d/", ""), one("d\\", ""), {}, {}, {}, false, "entry 0 renamed (d/)"},
      {"changed", one("a", "xyz"), one("a", "xyw"), {}, {}, {}, false, "a changed"},
      {"re-deflated", one("a", std::string(500, 'a')), one("a", std::string(500, 'a'), 8), {}, {}, {},
       false, std::nullopt},
      {"mimetype deflated", one("mimetype", "application/epub+zip"),
       one("mimetype", "application/epub+zip", 8), {}, {}, {}, true, "mimetype is no longer stored"},
      {"mimetype in a docx", one("mimetype", "application/epub+zip"),
       one("mimetype", "application/epub+zip", 8), {}, {}, {}, false, std::nullopt},
      {"png became jpeg", one("word/media/p.png", png), one("word/media/p.png", jpeg), {0}, {0}, {},
       false, "word/media/p.png changed format"},
      {"jpeg at another size", one("word/media/p.jpg", jpeg), one("word/media/p.jpg", narrow), {0},
       {0}, {}, false, "word/media/p.jpg no longer decodes at its size"},
      {"jpeg same size", one("word/media/p.jpg", test::make_jpeg(40, 24, {}, true)),
       one("word/media/p.jpg", jpeg), {0}, {0}, {}, false, std::nullopt},
      {"broken png", one("word/media/p.png", png), one("word/media/p.png", png.substr(0, 40)), {0},
       {0}, {}, false, "word/media/p.png no longer decodes at its size"},
      {"film became riff", one("ppt/media/m.mp4", mp4), one("ppt/media/m.mp4", wav), {0}, {0}, {},
       false, "ppt/media/m.mp4 changed container"},
      {"name not utf-8", one("caf\x82", "1"), one("caf\x82", "2"), {}, {}, {}, false,
       "caf\xEF\xBF\xBD changed"},
      {"output broken", one("a", "1"), "junk", {}, {}, {}, false,
       "the output does not open: no end of central directory record"},
      {"unread same", one("x.bin", "zz", 14), one("x.bin", "zz", 14), {}, {}, {0}, false,
       std::nullopt},
      {"unread differs",
       craft_zip({{.name = "x.bin", .data = "zz", .method = 14}}),
       craft_zip({{.name = "x.bin", .data = "zz", .method = 14, .payload = "zy"}}), {}, {}, {0},
       false, "x.bin changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VerifySets sets{c.replaced, c.media, c.unread, c.mimetype};
    // Compares the optional as a whole, so an unexpected finding fails a row just as a missing or
    // differently worded one does.
    EXPECT_EQ(verify_office_package(c.original, c.repacked, sets), c.finding);
  }
}

}  // namespace
}  // namespace qm::office
