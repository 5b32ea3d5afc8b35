/*
 * Fixes the two text forms that backups rely on: the id that joins a batch and an index, and the
 * JSON manifest of a batch. The writer is held to exact bytes, and the same bytes must decode to
 * an equal Manifest. The reader is looser about key order, nulls and unknown keys, but refuses
 * duplicates, missing fields and numbers of the wrong kind or range. The manifests are handled as
 * strings in memory, without a store or files.
 */
#include "jobs/backup_manifest.h"

#include <gtest/gtest.h>

#include "jobs/backup_store.h"

namespace qm {
namespace {

// The index must fit into 32 bits: 4294967295 passes and the next number is refused. A plus sign
// and leading zeros are accepted, so "x/007" gives index 7 and would be formatted back as "x/7".
TEST(BackupId, ParsesOrRefuses) {
  struct Case {
    const char* id;
    bool ok;
    // Batch and index are compared only in accepted rows; refused rows just carry fillers.
    const char* batch;
    std::uint32_t index;
  };
  const Case cases[] = {
      {"20261214-091500-ab12/1", true, "20261214-091500-ab12", 1},
      {"x/+7", true, "x", 7},
      {"x/007", true, "x", 7},
      {"x/4294967295", true, "x", 4294967295u},
      {"abc", false, "", 0},
      {"/1", false, "", 0},
      {".x/1", false, "", 0},
      {"a/b/1", false, "", 0},
      {"x/", false, "", 0},
      {"x/+", false, "", 0},
      {"x/-1", false, "", 0},
      {"x/1.5", false, "", 0},
      {"x/4294967296", false, "", 0},
      {"x/99999999999999999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto parsed = parse_backup_id(c.id);
    // Has to be an ASSERT, because the lines below read the value or the error depending on c.ok.
    ASSERT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, (BackupId{c.batch, c.index}));
    } else {
      // The message repeats the whole id, even when only its number is wrong.
      EXPECT_EQ(parsed.error(),
                core_error(ErrorCode::invalid_args, std::string("bad backup id ") + c.id));
    }
  }
  EXPECT_EQ(format_backup_id("b", 12), "b/12");
}

// Gives one entry with size, output and restore facts and one with the required fields alone, so
// the encoded text shows optional members both written and left out.
Manifest sample() {
  Manifest m;
  m.batch_id = "20261214-091500-ab12";
  m.created_at = 1765703700123;
  BackupEntry full;
  full.index = 1;
  full.item_id = "i3";
  // Quote, backslash and control bytes must be escaped, while 0x7f and the two-byte UTF-8 letter
  // go out as they are.
  full.original_path = "/home/u/a \"b\"\\c\x01\t\x7f\xc3\xa9.jpg";
  full.backup_path = "/d/backups/20261214-091500-ab12/1/a.jpg";
  full.original_size = 5000;
  full.output_path = "/home/u/a.jpg";
  full.output_size = 1200;
  // Negative, so that the field has to be written and read as a signed number.
  full.output_modified_at = -5;
  full.restored_at = "2026-12-14T09:20:00Z";
  BackupEntry bare;
  bare.index = 2;
  bare.item_id = "i4";
  bare.original_path = "/x/y.png";
  bare.backup_path = "/d/backups/20261214-091500-ab12/2/y.png";
  m.entries = {full, bare};
  return m;
}

// Compares with a literal instead of only decoding what was encoded, since a mistake shared by
// writer and reader would pass a round trip. Key order, two-space indents and the missing final
// newline are all part of the form.
TEST(Manifest, GoldenBytes) {
  const std::string want =
      "{\n"
      "  \"batchId\": \"20261214-091500-ab12\",\n"
      "  \"createdAt\": 1765703700123,\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"index\": 1,\n"
      "      \"itemId\": \"i3\",\n"
      "      \"originalPath\": \"/home/u/a \\\"b\\\"\\\\c\\u0001\\t\x7f\xc3\xa9.jpg\",\n"
      "      \"backupPath\": \"/d/backups/20261214-091500-ab12/1/a.jpg\",\n"
      "      \"originalSize\": 5000,\n"
      "      \"outputPath\": \"/home/u/a.jpg\",\n"
      "      \"outputSize\": 1200,\n"
      "      \"outputModifiedAt\": -5,\n"
      "      \"restoredAt\": \"2026-12-14T09:20:00Z\"\n"
      "    },\n"
      "    {\n"
      "      \"index\": 2,\n"
      "      \"itemId\": \"i4\",\n"
      "      \"originalPath\": \"/x/y.png\",\n"
      "      \"backupPath\": \"/d/backups/20261214-091500-ab12/2/y.png\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encode_manifest(sample()), want);
  auto back = decode_manifest(want);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample());

  Manifest empty{"b", 0, {}};
  EXPECT_EQ(encode_manifest(empty), "{\n  \"batchId\": \"b\",\n  \"createdAt\": 0,\n  \"entries\": []\n}");
}

TEST(Manifest, InvalidUtf8BecomesReplacementCharacter) {
  Manifest m{"b", 1, {}};
  BackupEntry e;
  e.index = 1;
  // A lone 0xff is not valid UTF-8. It is written as U+FFFD, the bytes ef bf bd, so the manifest
  // stays readable but the path read back is no longer the one put in.
  e.original_path = "/a\xff.jpg";
  m.entries.push_back(e);
  const std::string text = encode_manifest(m);
  EXPECT_NE(text.find("/a\xef\xbf\xbd.jpg"), std::string::npos);
  EXPECT_TRUE(decode_manifest(text).ok());
}

TEST(Manifest, ReaderAcceptsAnyOrderNullsAndUnknownKeys) {
  // The nested "index": 3 and "batchId": 1 sit inside unknown members and must not be taken for
  // the real fields, which come out as 4 and "b".
  auto m = decode_manifest(
      " {\"entries\": [{\"backupPath\": \"/b\", \"outputPath\": null, \"x\": [1, {\"index\": 3}],"
      " \"originalPath\": \"/o\", \"itemId\": \"i1\", \"index\": 4, \"outputSize\": null}],"
      " \"other\": {\"batchId\": 1}, \"createdAt\": -3, \"batchId\": \"b\"}\n");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->batch_id, "b");
  EXPECT_EQ(m->created_at, -3);
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].index, 4u);
  EXPECT_FALSE(m->entries[0].output_path.has_value());
  EXPECT_FALSE(m->entries[0].output_size.has_value());
}

TEST(Manifest, ReaderRefuses) {
  // The members of a valid entry without the braces, so that a row can append the one member that
  // spoils it.
  const std::string entry = R"("index": 1, "itemId": "i", "originalPath": "/o", "backupPath": "/b")";
  // The extra text follows the last member directly and so has to begin with a comma.
  auto with_entry = [&](const std::string& extra) {
    return R"({"batchId": "b", "createdAt": 1, "entries": [{)" + entry + extra + "}]}";
  };
  struct Case {
    std::string text;
    const char* message;  // exact when not null
  };
  // In the last row the JSON takes 47 bytes, offsets 0 to 46, which puts the NUL at offset 47. Its
  // string is built with an explicit length of 2, because the literal would otherwise end at the
  // NUL.
  const Case cases[] = {
      {R"({"batchId": "b", "batchId": "c", "createdAt": 1, "entries": []})",
       "duplicate field `batchId`"},
      {with_entry(R"(, "index": 2)"), "duplicate field `index`"},
      {R"({"batchId": "b", "entries": []})", "missing field `createdAt`"},
      {R"({"createdAt": 1, "entries": []})", "missing field `batchId`"},
      {R"({"batchId": "b", "createdAt": 1})", "missing field `entries`"},
      {R"({"batchId": "b", "createdAt": 1, "entries": [{"index": 1, "itemId": "i", "originalPath": "/o"}]})",
       "missing field `backupPath`"},
      {R"({"batchId": null, "createdAt": 1, "entries": []})", nullptr},
      {R"({"batchId": "b", "createdAt": 1.5, "entries": []})", nullptr},
      {R"({"batchId": "b", "createdAt": 1, "entries": [{"index": -1, "itemId": "i", "originalPath": "/o", "backupPath": "/b"}]})",
       nullptr},
      {R"({"batchId": "b", "createdAt": 1, "entries": [{"index": 4294967296, "itemId": "i", "originalPath": "/o", "backupPath": "/b"}]})",
       nullptr},
      {with_entry(R"(, "originalSize": 2.0)"), nullptr},
      {with_entry(R"(, "outputSize": -2)"), nullptr},
      {R"({"batchId": "b", "createdAt": 1, "entries": []} x)", nullptr},
      {"", nullptr},
      {"[]", nullptr},
      // the whole text is read: unknown members given twice, bytes after a NUL
      {with_entry(R"(, "x": 1, "x": 2)"), "duplicate field `x`"},
      {R"({"batchId": "b", "createdAt": 1, "entries": [], "y": {"z": 1, "z": 1}})",
       "duplicate field `z`"},
      {std::string(R"({"batchId": "b", "createdAt": 1, "entries": []})") + std::string("\0x", 2),
       "invalid byte NUL at offset 47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = decode_manifest(c.text);
    ASSERT_FALSE(m.ok());
    if (c.message) {
      EXPECT_EQ(m.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace qm
