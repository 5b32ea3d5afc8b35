#include "imagesource/signature.h"

#include <gtest/gtest.h>

#include "imagesource/codec.h"

namespace qm::imgsrc {
namespace {

using namespace std::string_literals;

TEST(FormatSignature, MagicAndReaderOnlyLayouts) {
  struct Case {
    std::string bytes;
    ImageType type;
    bool magic, reader_only;
  } cases[] = {
      {"RIFF\0\0\0\0WEBP"s, ImageType::webp, true, false},
      {"RIFF\0\0\0\0WEB"s, ImageType::webp, false, false},  // the tag runs past the end
      {"RIFF"s, ImageType::webp, false, false},
      {"II*\0"s, ImageType::tiff, true, false},
      {"MM\0+"s, ImageType::tiff, false, true},  // BigTIFF: only the TIFF reader takes it
      {"II*\0\x10\0\0\0CR\x02\0"s, ImageType::raw, false, true},
      {"IIU\0"s, ImageType::raw, true, false},
      {"\0\0\1\0"s, ImageType::ico, true, false},
      {"\0\0\1\0"s, ImageType::cur, false, false},
      {"\x18\0\x02"s, ImageType::tga, false, false},  // TGA has no signature
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(has_magic(c.bytes, c.type), c.magic);
    EXPECT_EQ(has_reader_only_magic(c.bytes, c.type), c.reader_only);
  }
}

// Every codec row finds its own signature row.
TEST(FormatSignature, OneRowPerCodecRow) {
  ASSERT_EQ(format_signatures().size(), codec_rows().size());
  for (const CodecRow& row : codec_rows()) EXPECT_EQ(format_signature(row.type).type, row.type);
}

}  // namespace
}  // namespace qm::imgsrc
