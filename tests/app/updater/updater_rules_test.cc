// The updater's pure rules: the configuration's acceptance, version order, the progress
// throttle, the manifest and the signature file's form.
#include <gtest/gtest.h>

#include <vector>

#include "lib/unicode_space.h"
#include "updater/minisign.h"
#include "updater/release_manifest.h"
#include "updater/updater_config.h"
#include "updater/updater_state.h"
#include "updater/version_order.h"

namespace qm::app {
namespace {

using nlohmann::json;

// The form an accepted endpoint takes: https, a plain host, and the path
// /updates/quillmark/latest.json. The refused URLs in the table below each break one part of it.
constexpr const char* kGood = "https://updates.example.org/updates/quillmark/latest.json";

json plugins_with(json updater) { return json{{"updater", std::move(updater)}}; }

// A configuration passes with a non-blank text key and exactly one usable endpoint. Blank strings,
// numbers and null in the list are skipped before counting, so five entries with one URL pass,
// while the same URL twice is refused because duplicates are not merged.
TEST(UpdaterConfig, AcceptanceTable) {
  struct Case {
    const char* name;
    json updater;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one endpoint", {{"pubkey", "KEY"}, {"endpoints", {kGood}}}, true},
      {"blanks and numbers ignored",
       {{"pubkey", "KEY"}, {"endpoints", {"", "   ", 7, kGood, nullptr}}}, true},
      {"surrounding spaces", {{"pubkey", " KEY\t"}, {"endpoints", {std::string("  ") + kGood + "\u3000"}}}, true},
      {"two equal endpoints", {{"pubkey", "KEY"}, {"endpoints", {kGood, kGood}}}, false},
      {"key of spaces", {{"pubkey", "  \u00a0 "}, {"endpoints", {kGood}}}, false},
      {"key missing", {{"endpoints", {kGood}}}, false},
      {"key not text", {{"pubkey", 5}, {"endpoints", {kGood}}}, false},
      {"endpoints not a list", {{"pubkey", "KEY"}, {"endpoints", kGood}}, false},
      {"no endpoint", {{"pubkey", "KEY"}, {"endpoints", json::array()}}, false},
      {"port", {{"pubkey", "KEY"}, {"endpoints", {"https://h.org:8443/updates/quillmark/latest.json"}}}, false},
      {"user", {{"pubkey", "KEY"}, {"endpoints", {"https://u@h.org/updates/quillmark/latest.json"}}}, false},
      {"http", {{"pubkey", "KEY"}, {"endpoints", {"http://h.org/updates/quillmark/latest.json"}}}, false},
      {"HTTPS upper case", {{"pubkey", "KEY"}, {"endpoints", {"HTTPS://h.org/updates/quillmark/latest.json"}}}, false},
      {"empty host", {{"pubkey", "KEY"}, {"endpoints", {"https:///updates/quillmark/latest.json"}}}, false},
      {"no path", {{"pubkey", "KEY"}, {"endpoints", {"https://h.org"}}}, false},
      {"query", {{"pubkey", "KEY"}, {"endpoints", {"https://h.org/updates/quillmark/latest.json?x=1"}}}, false},
      {"doubled slash", {{"pubkey", "KEY"}, {"endpoints", {"https://h.org//updates/quillmark/latest.json"}}}, false},
      {"other product", {{"pubkey", "KEY"}, {"endpoints", {"https://h.org/updates/other/latest.json"}}}, false},
  };
  for (const auto& c : cases) {
    auto got = accept_updater_config(plugins_with(c.updater));
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
  }
  // The table checks acceptance alone. This checks what comes back: key and endpoint have their
  // outer spaces removed, and a signed version is required though the configuration does not
  // mention it.
  auto got = accept_updater_config(
      plugins_with({{"pubkey", " KEY "}, {"endpoints", {std::string(" ") + kGood + " "}}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->endpoint, kGood);
  EXPECT_EQ(got->pubkey, "KEY");
  EXPECT_TRUE(got->require_signed_version);

  // An empty updater object, no updater member and an updater that is not an object each count as
  // unconfigured.
  EXPECT_FALSE(accept_updater_config(json{{"updater", json::object()}}));
  EXPECT_FALSE(accept_updater_config(json::object()));
  EXPECT_FALSE(accept_updater_config(json{{"updater", "x"}}));
  // This build ships unconfigured.
  EXPECT_FALSE(accept_updater_config(built_in_plugins()));
}

TEST(UnicodeSpace, TrimsEveryWhiteSpaceButNotOtherCharacters) {
  // The blanks around the text are multi-byte in UTF-8, so trimming has to step by whole
  // characters. The space between a and b stays, since only the ends are trimmed.
  EXPECT_EQ(trim_unicode_space("\u2003\u00a0 a b\u3000\u0085\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // a zero-width space is not white space
  // A lone 0xFF byte is not valid UTF-8. It must come back unchanged, neither dropped nor taken
  // for a blank.
  EXPECT_EQ(trim_unicode_space("\xff"), "\xff");
  EXPECT_EQ(trim_unicode_space(""), "");
}

// Order follows semantic versioning, and an offered version that does not parse is never newer, so
// malformed input cannot start an update.
TEST(VersionOrder, StrictlyGreaterOnly) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Number parts compare as numbers: 0.10.0 beats 0.9.0 and rc.11 beats rc.2, where text order
  // would say the reverse. A pre-release sorts below its release, and build metadata after + does
  // not count. The twenty-digit major number exceeds 64 bits and is refused rather than wrapped.
  const Case cases[] = {
      {"0.6.1", "0.6.0", true},     {"0.6.0", "0.6.0", false},  {"0.5.9", "0.6.0", false},
      {"0.10.0", "0.9.0", true},    {"1.0.0", "0.99.99", true}, {"0.7.0-beta.1", "0.6.0", true},
      {"0.6.0-rc.1", "0.6.0", false}, {"0.6.0", "0.6.0-rc.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-rc.11", "1.0.0-rc.2", true}, {"0.6.0+build.5", "0.6.0", false},
      {"v0.7.0", "0.6.0", false},   {"0.07.0", "0.6.0", false}, {"0.7", "0.6.0", false},
      {"0.7.0.1", "0.6.0", false},  {"", "0.6.0", false},       {"0.7.0-", "0.6.0", false},
      {"99999999999999999999.0.0", "0.6.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

// Each piece is a tenth of a percent, so ten pieces share one whole percent and only the first of
// them is emitted.
TEST(ProgressThrottle, KnownTotalEmitsOncePerPercentAndTheLastPiece) {
  ProgressThrottle t;
  std::vector<uint64_t> emitted;
  for (int i = 0; i < 1000; ++i)
    if (auto p = t.piece(1000, 1'000'000)) {
      emitted.push_back((*p)["done"].get<uint64_t>());
      EXPECT_EQ((*p)["total"], 1'000'000);
    }
  // Percents 0 to 100 make 101 events. Percent 0 shows at the very first piece, 1000 bytes;
  // percent 1 begins at 10000.
  ASSERT_EQ(emitted.size(), 101u);
  EXPECT_EQ(emitted[0], 1000u);
  EXPECT_EQ(emitted[1], 10000u);
  EXPECT_EQ(emitted[2], 20000u);
  EXPECT_EQ(emitted.back(), 1'000'000u);
}

// A zero total cannot be divided by, so it is stepped by bytes just like an unknown one. The 100
// pieces end at 1000000, short of the fourth multiple, 1048576, so no fifth event comes.
TEST(ProgressThrottle, UnknownOrZeroTotalStepsEvery256KiB) {
  for (std::optional<uint64_t> total : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    ProgressThrottle t;
    std::vector<uint64_t> emitted;
    for (int i = 0; i < 100; ++i)
      if (auto p = t.piece(10000, total)) {
        emitted.push_back((*p)["done"].get<uint64_t>());
        // An unknown total is reported as an explicit null.
        if (!total) EXPECT_TRUE((*p)["total"].is_null());
      }
    // 10000, then the first done past each multiple of 262144: 270000, 530000, 790000.
    EXPECT_EQ(emitted, (std::vector<uint64_t>{10000, 270000, 530000, 790000}));
  }
}

TEST(ProgressThrottle, HugeCountsSaturateInsteadOfOverflowing) {
  ProgressThrottle t;
  // A percent needs done times 100, and big times 100 is about twice what uint64_t holds. The
  // total, big * 2, still fits.
  const uint64_t big = std::numeric_limits<uint64_t>::max() / 50;
  ASSERT_TRUE(t.piece(big, big * 2));
  // This piece brings done up to the total, so it has to be emitted even at these sizes.
  EXPECT_TRUE(t.piece(big, big * 2));  // the key changed: saturated / total
}

TEST(ReleaseManifest, Reading) {
  // The entry is keyed by the running build's own platform, so the test does not depend on where
  // it is built.
  const std::string platform(platform_key());
  json entry = {{"url", "https://h.org/q.tar.gz"}, {"signature", "SIG"}};
  json good = {{"version", "0.7.0"}, {"notes", "n"}, {"platforms", {{platform, entry}}}};
  auto m = parse_release_manifest(good.dump(), platform);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->version, "0.7.0");
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->url, "https://h.org/q.tar.gz");
  EXPECT_EQ(m->signature, "SIG");

  // A release without this platform is a valid manifest, not an error: parsing succeeds and the
  // url stays empty, which callers must check before downloading.
  json other = good;
  other["platforms"] = {{"darwin-aarch64", entry}};
  auto none = parse_release_manifest(other.dump(), platform);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->url);

  // Refused here are a version that is not one, absent platforms, a plain http url and an entry
  // without its signature. The 100000 nested arrays must give an error instead of exhausting the
  // stack, and the last text is one byte over the size limit.
  const std::vector<std::string> refused = {
      "", "[]", "{", R"({"version":"x","platforms":{}})", R"({"version":"0.7.0"})",
      json{{"version", "0.7.0"}, {"platforms", {{platform, {{"url", "http://h/q"}, {"signature", "S"}}}}}}.dump(),
      json{{"version", "0.7.0"}, {"platforms", {{platform, {{"url", "https://h/q"}}}}}}.dump(),
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(kMaxManifestBytes + 1, ' ')};
  for (const auto& text : refused) {
    auto r = parse_release_manifest(text, platform);
    // The cut keeps the huge inputs from flooding the failure message.
    ASSERT_FALSE(r.ok()) << text.substr(0, 80);
    EXPECT_EQ(r.error().code, ErrorCode::io);
  }
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
  // AAAA is well-formed base64 but far too short for a key, so the length must be checked after
  // decoding.
  for (const char* key : {"", "untrusted comment: x\n", "AAAA", "not base64 at all!"})
    EXPECT_FALSE(parse_minisign_key(key).ok()) << key;
  for (const char* sig : {"", "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n",
                          "trusted comment: b\n"})
    EXPECT_FALSE(parse_minisign_signature(sig).ok()) << sig;
}

// The signed comment must name both the version and the platform, which stops a genuine signature
// from serving another release or build. Further words such as the timestamp are ignored.
TEST(Minisign, TrustedCommentBinding) {
  EXPECT_TRUE(trusted_comment_binds("timestamp:1 version:0.7.0 platform:linux-x86_64", "0.7.0",
                                    "linux-x86_64"));
  EXPECT_FALSE(trusted_comment_binds("version:0.7.0", "0.7.0", "linux-x86_64"));
  // Words are compared whole: 0.7.0 is a prefix of 0.7.01 but does not match it.
  EXPECT_FALSE(trusted_comment_binds("version:0.7.01 platform:linux-x86_64", "0.7.0",
                                     "linux-x86_64"));
  EXPECT_FALSE(trusted_comment_binds("version:0.7.0 platform:linux-aarch64", "0.7.0",
                                     "linux-x86_64"));
}

}  // namespace
}  // namespace qm::app
