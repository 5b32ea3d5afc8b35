// The real office engine in the harness: a docx whose XML was stored uncompressed comes out
// re-deflated, smaller, and still a sound archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/zip_fixture.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(HarnessOfficeEngine, DocxRepackedEndToEnd) {
  test::TempDir dir;
  // The same paragraph is repeated until the XML reaches 60000 bytes. Such repetitive text
  // deflates very well, so the repacked file is clearly smaller.
  std::string xml = R"(<?xml version="1.0"?><w:document><w:body>)";
  while (xml.size() < 60000) xml += "<w:p><w:r><w:t>a paragraph of the document</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  test::write_file(dir / "src/[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)");
  test::write_file(dir / "src/word/document.xml", xml);
  const auto doc = dir / "in/report.docx";
  // Only src/ exists so far, so the folder for the archive has to be made before zip writes into
  // it.
  std::filesystem::create_directories(doc.parent_path());
  // The -0 option stores the entries without compression, which is what leaves the engine
  // something to gain.
  ASSERT_TRUE(test::info_zip(dir / "src", doc, "-0", {"[Content_Types].xml", "word/document.xml"}));
  // The size is taken before the run, so the comparison holds even if the output path is the
  // source path.
  const uint64_t before = std::filesystem::file_size(doc);

  const json listed = test::run_paths(dir.path(), {doc.string()});
  ASSERT_TRUE(listed.is_object());
  const json& results = listed["results"];
  ASSERT_EQ(results.size(), 1u) << listed.dump();
  EXPECT_EQ(results[0]["state"], "done") << results[0].dump();
  EXPECT_EQ(results[0]["kept"], "output") << results[0].dump();
  const std::string output = results[0]["outputPath"].get<std::string>();
  EXPECT_LT(std::filesystem::file_size(output), before);
  // A smaller file could also be a truncated one, so the archive is tested as a whole too.
  EXPECT_TRUE(test::unzip_test(output));
}

}  // namespace
}  // namespace qm
