// The real office engine in the harness: a docx whose XML was stored uncompressed comes out
// re-deflated, smaller, and still a sound archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe/zip_fixture.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessOfficeEngine, DocxRepackedEndToEnd) {
  test::TempDir dir;
  std::string xml = R"(<?xml version="1.0"?><w:document><w:body>)";
  while (xml.size() < 60000) xml += "<w:p><w:r><w:t>a paragraph of the document</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  test::write_file(dir / "src/[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)");
  test::write_file(dir / "src/word/document.xml", xml);
  const auto doc = dir / "in/report.docx";
  std::filesystem::create_directories(doc.parent_path());
  ASSERT_TRUE(test::info_zip(dir / "src", doc, "-0", {"[Content_Types].xml", "word/document.xml"}));
  const uint64_t before = std::filesystem::file_size(doc);

  std::string script;
  for (const json& r : {json{{"op", "itemsAdd"}, {"args", {{"paths", {doc.string()}}}}},
                        json{{"op", "start"}, {"args", json::object()}}, json{{"op", "@waitIdle"}},
                        json{{"op", "itemsList"}, {"args", json::object()}}})
    script += r.dump() + "\n";
  test::write_file(dir / "script.txt", script);
  const std::string cmd = std::string("'") + QM_HARNESS_BIN + "' --data '" + (dir / "data").string() +
                          "' < '" + (dir / "script.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> replies;
  std::istringstream out(test::read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) replies.push_back(std::move(j));
  }
  ASSERT_EQ(replies.size(), 4u);
  const json& results = replies[3]["ok"]["results"];
  ASSERT_EQ(results.size(), 1u) << replies[3].dump();
  EXPECT_EQ(results[0]["state"], "done") << results[0].dump();
  EXPECT_EQ(results[0]["kept"], "output") << results[0].dump();
  const std::string output = results[0]["outputPath"].get<std::string>();
  EXPECT_LT(std::filesystem::file_size(output), before);
  EXPECT_TRUE(test::unzip_test(output));
}

}  // namespace
}  // namespace qm
