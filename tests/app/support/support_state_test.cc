// The support prompt: the address's acceptance, the family folder, the state file's reading,
// merging and writing, and the three commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/support_state.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The map is captured by value, so the lookup stays valid after the caller's temporary is gone. A
// variable set to an empty string is found, unlike one that is absent.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Wraps the value in the shape of the plugins configuration. It takes any JSON value, so a test
// can also pass a number.
json plugins_url(json url) { return json{{"family", {{"supportUrl", std::move(url)}}}}; }

TEST(SupportConfig, AddressAcceptance) {
  const auto env = env_of({{"HOME", "/home/u"}});
  struct Case {
    json url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://quill.example/support", true},
      {"  https://quill.example/support\u3000", true},
      {"https://quill.example:8443/support", true},
      {"https://quill.example", true},
      {"https://quill.example?x=1", true},
      {"https://", false},
      {"https:///support", false},
      {"https://:443/x", false},
      {"https://user@quill.example/", false},
      {"http://quill.example/", false},
      {"HTTPS://quill.example/", false},
      {"https://quill.example/a b", false},
      {"https://quill.example/a\u00a0b", false},
      {"https://quill.example/a\u0085b", false},
      {"https://quill.example/a\x7f", false},
      {"", false},
      {5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accept_family_config(plugins_url(c.url), env).has_value(), c.accepted) << c.url;
  // Missing members and a family that is a string instead of an object must give no configuration,
  // not an exception.
  EXPECT_FALSE(accept_family_config(json::object(), env));
  EXPECT_FALSE(accept_family_config(json{{"family", json::object()}}, env));
  EXPECT_FALSE(accept_family_config(json{{"family", "https://quill.example/"}}, env));
  // This build ships unconfigured.
  EXPECT_FALSE(accept_family_config(json{{"family", {{"supportUrl", ""}}}}, env));
}

// The folder is app.quill.family under XDG_DATA_HOME, or under .local/share in the home folder
// when that variable is missing or relative.
TEST(SupportConfig, FamilyFolderFollowsXdgDataHomeAndNeedsHome) {
  const json plugins = plugins_url(" https://quill.example/s ");
  auto plain = accept_family_config(plugins, env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->support_url, "https://quill.example/s");
  EXPECT_EQ(plain->family_dir, fs::path("/home/u/.local/share/app.quill.family"));
  auto xdg = accept_family_config(plugins, env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->family_dir, fs::path("/data/app.quill.family"));
  auto relative = accept_family_config(plugins, env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}}));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->family_dir, fs::path("/home/u/.local/share/app.quill.family"));
  // QUILL_FAMILY_DIR does not move it.
  auto family_var = accept_family_config(
      plugins, env_of({{"HOME", "/home/u"}, {"QUILL_FAMILY_DIR", "/elsewhere"}}));
  ASSERT_TRUE(family_var);
  EXPECT_EQ(family_var->family_dir, fs::path("/home/u/.local/share/app.quill.family"));
  EXPECT_FALSE(accept_family_config(plugins, env_of({})));
  // An empty HOME counts as missing, and an absolute XDG_DATA_HOME does not make up for it.
  EXPECT_FALSE(accept_family_config(plugins, env_of({{"HOME", ""}, {"XDG_DATA_HOME", "/data"}})));
}

// Days are counted from 1970-01-01 as 0. The 54 years to 2024 hold 13 leap days, so 2024-01-01 is
// 54 × 365 + 13 = 19723, and 29 February is 59 days later, 19782.
TEST(SupportDays, TextsAndNumbers) {
  EXPECT_EQ(day_text(0), "1970-01-01");
  EXPECT_EQ(parse_day_text("2024-01-01"), 19723);
  EXPECT_EQ(day_text(19723 + 14), "2024-01-15");
  EXPECT_EQ(parse_day_text("2024-02-29"), 19782);
  // Parsing is strict about both form and calendar: two-digit fields, dashes, no blanks, and a day
  // the month really has. The last text has the right length of ten but no dashes.
  for (const char* bad : {"2024-02-30", "2024-13-01", "2024-00-10", "2024-01-00", "2023-02-29",
                          "2024-1-01", "2024/01/01", "2024-01-0a", " 2024-01-01", "20240101xx"})
    EXPECT_FALSE(parse_day_text(bad)) << bad;
  EXPECT_GT(today_day_number(), 19723);
}

// Gives each test its own family folder path, which is not created here, so tests can also cover a
// first start with no folder.
class SupportFile : public ::testing::Test {
 protected:
  fs::path family() const { return tmp_.path() / "share" / "app.quill.family"; }
  fs::path file() const { return family() / "state.json"; }
  json file_json() const { return json::parse(read_file(file())); }

  std::shared_ptr<SupportState> configured() {
    auto s = std::make_shared<SupportState>();
    s->family = FamilyConfig{"https://quill.example/support", family()};
    // Records the address instead of opening it. An empty result means success and a text is the
    // failure message, so a test makes opening fail by setting fail_open_. The lambda holds the
    // fixture's pointer, so the state must not be used after the fixture.
    s->open_link = [this](std::string_view address) -> std::optional<std::string> {
      opened_.emplace_back(address);
      return fail_open_;
    };
    return s;
  }

  TempDir tmp_;
  std::vector<std::string> opened_;
  std::optional<std::string> fail_open_;
};

// Reading never fails: what cannot be used reads as no first day and not dismissed. A member of
// the wrong type, such as the string "true", is ignored. A broken file is dropped whole, so the
// rows with an invalid UTF-8 byte or 100,000 nested arrays lose even their valid first day.
TEST_F(SupportFile, ReadingTable) {
  struct Case {
    std::string text;
    SupportRecord want;
  };
  const Case cases[] = {
      {R"({"firstSeen":"2024-01-01","supportDismissed":true})", {19723, true}},
      {R"({"firstSeen":"2024-02-30"})", {std::nullopt, false}},
      {R"({"firstSeen":20240101,"supportDismissed":"true"})", {std::nullopt, false}},
      {R"({"supportDismissed":1})", {std::nullopt, false}},
      {R"([1,2])", {std::nullopt, false}},
      {"{not json", {std::nullopt, false}},
      {"{\"firstSeen\":\"2024-01-01\",\"x\":\"\xff\"}", {std::nullopt, false}},
      {"{\"firstSeen\":\"2024-01-01\",\"x\":" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       {std::nullopt, false}},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(support_state_load(family()), c.want) << c.text;
  }
  fs::remove(file());
  // A missing file reads the same as an empty record.
  EXPECT_EQ(support_state_load(family()), SupportRecord{});
}

TEST_F(SupportFile, FirstStartRecordsTodayAndDueFromTheFourteenthDay) {
  auto state = configured();
  const int64_t day = *parse_day_text("2024-01-01");
  record_first_seen(*state, day);  // the folder does not exist yet
  EXPECT_EQ(file_json(), (json{{"firstSeen", "2024-01-01"}}));
  // The exact text is compared because parsing would hide the two-space indent and the final
  // newline.
  EXPECT_EQ(read_file(file()), "{\n  \"firstSeen\": \"2024-01-01\"\n}\n");
  // With 2024-01-01 as the first day, the prompt is not yet due on the 14th (13 days later) and is
  // due on the 15th (14 days later).
  EXPECT_EQ(support_status(*state, day + 13), (json{{"configured", true}, {"due", false}}));
  EXPECT_EQ(support_status(*state, day + 14), (json{{"configured", true}, {"due", true}}));
  // An existing first day never moves at start-up, even to an earlier day.
  record_first_seen(*state, day - 5);
  EXPECT_EQ(file_json()["firstSeen"], "2024-01-01");
  // No temporary is left beside the file.
  int entries = 0;
  // The cast only quiets the unused variable; the loop just counts entries.
  for (auto& e : fs::directory_iterator(family())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

// 30 February does not exist, so the day counts as missing and is replaced. Members this code does
// not know must survive the rewrite, nested values included.
TEST_F(SupportFile, InvalidFirstDayIsRewrittenKeepingOtherMembers) {
  write_file(file(), R"({"firstSeen":"2024-02-30","other":{"a":[1,2]},"zeta":1})");
  auto state = configured();
  record_first_seen(*state, *parse_day_text("2024-03-05"));
  EXPECT_EQ(file_json(), (json{{"firstSeen", "2024-03-05"}, {"other", {{"a", {1, 2}}}}, {"zeta", 1}}));
}

// The string "true" is not a dismissal, so the first call has to write the real boolean. It must
// not invent a first day for a file that has none.
TEST_F(SupportFile, DismissalWritesTrueOnceAndKeepsAMissingFirstDay) {
  write_file(file(), R"({"supportDismissed":"true"})");
  auto state = configured();
  auto first = support_dismiss(*state, 20000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (json{{"configured", true}, {"due", false}}));
  EXPECT_EQ(file_json(), (json{{"supportDismissed", true}}));
  // The time stamp is compared as well as the text, since rewriting the same content would leave
  // the text equal. The second dismissal must not touch the file.
  const auto stamp = fs::last_write_time(file());
  const std::string text = read_file(file());
  auto second = support_dismiss(*state, 20000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (json{{"configured", true}, {"due", false}}));
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(fs::last_write_time(file()), stamp);
}

// Storing merges with what is on disk: the earlier day wins, and passing false does not undo a
// dismissal. So 2024-02-01 leaves 2024-01-10 in place, while 2024-01-02 replaces it. Recording at
// start-up differs, as it leaves a valid day alone even when given an earlier one.
TEST_F(SupportFile, MergeKeepsTheEarlierDayAndTheDismissal) {
  write_file(file(), R"({"firstSeen":"2024-01-10","supportDismissed":true})");
  auto later = support_state_store(family(), *parse_day_text("2024-02-01"), false);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->first_seen, parse_day_text("2024-01-10"));
  EXPECT_TRUE(later->dismissed);
  auto earlier = support_state_store(family(), *parse_day_text("2024-01-02"), false);
  ASSERT_TRUE(earlier.ok());
  EXPECT_EQ(file_json(), (json{{"firstSeen", "2024-01-02"}, {"supportDismissed", true}}));
}

TEST_F(SupportFile, WriteFailuresAreIoAndGoToStandardError) {
  // A plain file named "share" sits where a parent folder is needed, so creating the family folder
  // fails whatever the user's permissions are.
  write_file(tmp_.path() / "share", "a file where the folder should be");
  auto state = configured();
  auto dismissed = support_dismiss(*state, 20000);
  ASSERT_FALSE(dismissed.ok());
  EXPECT_EQ(dismissed.error().code, ErrorCode::io);
  // Capture begins after the dismissal, so the text checked is only what recording the first day
  // prints. That call returns nothing the test could check, and standard error is where its
  // failure shows.
  testing::internal::CaptureStderr();
  record_first_seen(*state, 20000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[quillmark] support: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST_F(SupportFile, OpenUsesTheOpenerAndUnconfiguredRefuses) {
  auto state = configured();
  auto opened = support_open(*state);
  ASSERT_TRUE(opened.ok());
  // Success carries no data, so the command answers with JSON null.
  EXPECT_EQ(*opened, json(nullptr));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://quill.example/support"});
  fail_open_ = "could not open https://quill.example/support";
  // The opener's message is passed on unchanged as an io error.
  EXPECT_EQ(support_open(*state).error(),
            core_error(ErrorCode::io, "could not open https://quill.example/support"));

  // A default state has no family configuration. Status still answers, with both flags false,
  // while dismissing and opening return the same not_implemented error.
  SupportState off;
  const CoreError want{ErrorCode::not_implemented,
                       "Support Quill is not configured (plugins.family)"};
  EXPECT_EQ(support_status(off), (json{{"configured", false}, {"due", false}}));
  EXPECT_EQ(support_dismiss(off).error(), want);
  EXPECT_EQ(support_open(off).error(), want);
  record_first_seen(off);  // nothing to do, nothing written
  EXPECT_FALSE(fs::exists(family()));
}

}  // namespace
}  // namespace qm::app
