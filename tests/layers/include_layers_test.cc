// The core's folders form layers: a file includes only headers of its own folder, of folders of
// its rank (never in a circle) and of lower ranks. The public surface (include/quillmark) ranks
// with the shared value types: it re-exports leaf headers of the layers below, and the layers
// below never include it. The application includes only its own headers and the public surface,
// and its folders form layers the same way, the files directly in app/ on top. This reads every
// #include "..." line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Ranks = std::map<std::string, int>;

// Folder under core/ -> rank.
const Ranks& core_ranks() {
  static const Ranks table = {
      {"base", 0},      {"platform", 1}, {"fs", 2},       {"tools", 2},   {"model", 3},
      {"quillmark", 3},  {"probe", 5},   {"imagesource", 5}, {"jobs", 6}, {"quality", 7},
      {"engine", 7},     {"preview", 7}, {"service", 8},
  };
  return table;
}

// The files directly in app/ (start-up and the main loop) as a layer.
constexpr const char* kAppTop = "(app)";

// Folder under app/ -> rank: helpers, the parts the commands reach, the command tables, the
// window and its desktop services, start-up. embed/ is a build tool of its own.
const Ranks& app_ranks() {
  static const Ranks table = {
      {"lib", 0},      {"embed", 0},   {"open", 1},     {"pictures", 1}, {"support", 1},
      {"system", 1},   {"updater", 1}, {"commands", 2}, {"desktop", 3},  {kAppTop, 4},
  };
  return table;
}

// The layer a file or include path belongs to: its first folder, with include/quillmark named
// "quillmark"; `top` for a file directly in the root, empty for such an include.
std::string layer_of(const std::string& rel, const std::string& top = {}) {
  const auto slash = rel.find('/');
  if (slash == std::string::npos) return top;
  std::string first = rel.substr(0, slash);
  if (first == "include") return "quillmark";
  return first;
}

struct Violation {
  std::string file;
  std::string include;
};

// A C++ source or header below a root, with the targets of its #include "..." lines.
struct Source {
  fs::path path;
  std::string rel;  // below the root, with "/"
  std::vector<std::string> includes;
};

std::vector<Source> sources_below(const fs::path& root) {
  std::vector<Source> out;
  const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cc") continue;
    Source src{entry.path(), fs::relative(entry.path(), root).generic_string(), {}};
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    // Only a line that names "include" can match; the rest skip the (slow) expression.
    while (std::getline(in, line))
      if (line.find("include") != std::string::npos && std::regex_search(line, m, include_line))
        src.includes.push_back(m[1]);
    out.push_back(std::move(src));
  }
  return out;
}

// Every include below `root` that runs upward, or sideways in a circle between two folders of
// one rank, or into a folder the table does not know (`outside` names a layer that is checked
// elsewhere, such as the core's public surface seen from the application). `top` names the
// layer of files directly in the root; without it they count as outside the table.
std::vector<Violation> check_layers(const fs::path& root, const Ranks& ranks,
                                    const std::string& top = {},
                                    const std::string& outside = {}) {
  std::vector<Violation> out;
  std::map<std::string, std::set<std::string>> sideways;  // folder -> same-rank folders it uses
  std::map<std::pair<std::string, std::string>, Violation> sideways_example;
  for (const Source& src : sources_below(root)) {
    const std::string from = layer_of(src.rel, top);
    const auto from_rank = ranks.find(from);
    if (from_rank == ranks.end()) {
      out.push_back({src.rel, "(folder not in the layer table)"});
      continue;
    }
    for (const std::string& inc : src.includes) {
      const std::string to = layer_of(inc);
      if (to.empty() || to == from || (!outside.empty() && to == outside)) continue;
      const auto to_rank = ranks.find(to);
      if (to_rank == ranks.end()) {
        out.push_back({src.rel, inc});
      } else if (to_rank->second > from_rank->second) {
        out.push_back({src.rel, inc});
      } else if (to_rank->second == from_rank->second) {
        sideways[from].insert(to);
        sideways_example.emplace(std::pair{from, to}, Violation{src.rel, inc});
      }
    }
  }
  for (const auto& [from, tos] : sideways)
    for (const auto& to : tos)
      if (from < to && sideways.count(to) && sideways.at(to).count(from))
        out.push_back(sideways_example.at({from, to}));
  return out;
}

std::vector<Violation> check_core(const fs::path& core) { return check_layers(core, core_ranks()); }

// The application's folders; its includes of the public surface are check_app's.
std::vector<Violation> check_app_layers(const fs::path& app) {
  return check_layers(app, app_ranks(), kAppTop, "quillmark");
}

// Every include in `app` that is neither one of the application's own headers (beside the file or
// under `app`) nor a header of the core's public surface (quillmark/... under `core`/include).
std::vector<Violation> check_app(const fs::path& app, const fs::path& core) {
  std::vector<Violation> out;
  for (const Source& src : sources_below(app)) {
    for (const std::string& inc : src.includes) {
      const bool own = fs::exists(src.path.parent_path() / inc) || fs::exists(app / inc);
      const bool surface = inc.rfind("quillmark/", 0) == 0 && fs::exists(core / "include" / inc);
      if (!own && !surface) out.push_back({src.rel, inc});
    }
  }
  return out;
}

std::string describe(const std::vector<Violation>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x.file + " -> " + x.include + "\n";
  return s;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(IncludeLayers, CoreIncludesRunDownward) {
  const fs::path core = fs::path(QM_SOURCE_DIR) / "core";
  ASSERT_TRUE(fs::is_directory(core)) << core;
  const auto v = check_core(core);
  EXPECT_TRUE(v.empty()) << "includes against the layer order:\n" << describe(v);
}

TEST(IncludeLayers, AppIncludesItsOwnAndThePublicSurfaceOnly) {
  const fs::path root(QM_SOURCE_DIR);
  ASSERT_TRUE(fs::is_directory(root / "app")) << root;
  const auto v = check_app(root / "app", root / "core");
  EXPECT_TRUE(v.empty()) << "application includes outside its own and the public surface:\n"
                         << describe(v);
}

TEST(IncludeLayers, AppIncludesRunDownward) {
  const fs::path app = fs::path(QM_SOURCE_DIR) / "app";
  ASSERT_TRUE(fs::is_directory(app)) << app;
  const auto v = check_app_layers(app);
  EXPECT_TRUE(v.empty()) << "application includes against the layer order:\n" << describe(v);
}

TEST(IncludeLayers, CheckFindsUpwardCircularAndUnknown) {
  qm::test::TempDir dir;
  const fs::path core = dir.path() / "core";
  write(core / "base/a.h", "#include <vector>\n#include \"base/b.h\"\n");
  write(core / "fs/ok.cc", "#include \"platform/x.h\"\n#include \"base/a.h\"\n");
  write(core / "model/up.h", "  #  include \"jobs/queue.h\"\n");
  write(core / "include/quillmark/api.h", "#include \"model/item.h\"\n#include \"jobs/queue.h\"\n");
  write(core / "base/low.h", "#include \"quillmark/api.h\"\n");
  write(core / "fs/side.h", "#include \"tools/run.h\"\n");
  write(core / "tools/back.h", "#include \"fs/side.h\"\n");
  write(core / "probe/odd.h", "#include \"extra/thing.h\"\n");
  write(core / "extra/thing.h", "\n");
  const auto v = check_core(core);
  const std::string text = describe(v);
  EXPECT_NE(text.find("model/up.h -> jobs/queue.h"), std::string::npos) << text;
  EXPECT_NE(text.find("probe/odd.h -> extra/thing.h"), std::string::npos) << text;
  EXPECT_NE(text.find("extra/thing.h -> (folder not in the layer table)"), std::string::npos)
      << text;
  // fs and tools share a rank: one edge is fine, both directions form a circle.
  EXPECT_TRUE(text.find("fs/side.h -> tools/run.h") != std::string::npos ||
              text.find("tools/back.h -> fs/side.h") != std::string::npos)
      << text;
  // The public surface may include the value types and the layers below, never above; the
  // layers below it never include it.
  EXPECT_EQ(text.find("include/quillmark/api.h -> model/item.h"), std::string::npos) << text;
  EXPECT_NE(text.find("include/quillmark/api.h -> jobs/queue.h"), std::string::npos) << text;
  EXPECT_NE(text.find("base/low.h -> quillmark/api.h"), std::string::npos) << text;
  EXPECT_EQ(text.find("fs/ok.cc"), std::string::npos) << text;
  EXPECT_EQ(v.size(), 6u) << text;
}

TEST(IncludeLayers, AppLayersPutHelpersBelowAndStartUpOnTop) {
  qm::test::TempDir dir;
  const fs::path app = dir.path() / "app";
  write(app / "main.cc", "#include \"desktop/shell.h\"\n#include \"setup.h\"\n");
  write(app / "desktop/shell.h", "#include \"commands/table.h\"\n#include \"quillmark/core.h\"\n");
  write(app / "commands/table.h", "#include \"lib/json.h\"\n#include \"pictures/scheme.h\"\n");
  write(app / "lib/json.h", "#include \"commands/table.h\"\n");
  write(app / "pictures/scheme.h", "#include \"desktop/shell.h\"\n");
  write(app / "support/prompt.h", "#include \"updater/state.h\"\n");
  write(app / "updater/state.h", "#include \"support/prompt.h\"\n");
  write(app / "extra/thing.h", "\n");
  const auto v = check_app_layers(app);
  const std::string text = describe(v);
  EXPECT_NE(text.find("lib/json.h -> commands/table.h"), std::string::npos) << text;
  EXPECT_NE(text.find("pictures/scheme.h -> desktop/shell.h"), std::string::npos) << text;
  EXPECT_NE(text.find("extra/thing.h -> (folder not in the layer table)"), std::string::npos)
      << text;
  EXPECT_TRUE(text.find("support/prompt.h -> updater/state.h") != std::string::npos ||
              text.find("updater/state.h -> support/prompt.h") != std::string::npos)
      << text;
  EXPECT_EQ(text.find("main.cc"), std::string::npos) << text;
  EXPECT_EQ(text.find("quillmark/core.h"), std::string::npos) << text;
  EXPECT_EQ(v.size(), 4u) << text;
}

TEST(IncludeLayers, AppCheckAllowsOwnAndPublicHeadersOnly) {
  qm::test::TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path core = dir.path() / "core";
  write(core / "include/quillmark/core.h", "\n");
  write(core / "platform/unique_fd.h", "\n");
  write(app / "platform/shell.h", "\n");
  write(app / "lib/beside.h", "\n");
  struct Case {
    std::string include;
    bool allowed;
  };
  const Case cases[] = {
      {"quillmark/core.h", true},       // the public surface
      {"platform/shell.h", true},       // the application's own folder
      {"beside.h", true},               // beside the including file
      {"platform/unique_fd.h", false},  // a core folder of the same name
      {"quillmark/missing.h", false},   // not in the public surface
      {"service/core.h", false},        // a private core header
  };
  for (const Case& c : cases) {
    write(app / "lib/user.cc", "#include <vector>\n#include \"" + c.include + "\"\n");
    const auto v = check_app(app, core);
    EXPECT_EQ(v.empty(), c.allowed) << c.include << "\n" << describe(v);
  }
}

}  // namespace
