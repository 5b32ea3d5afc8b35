// Full disks and folders that cannot be written, made for real: small tmpfs mounts filled to the
// brim and read-only bind mounts in a mount namespace of the test's own (in a user namespace
// of its own where it may not mount otherwise), or a folder of mode 0555 for a user who is not
// root. Each job fails with one message naming the folder, whatever wrote there (our own writes
// or a child tool), the original stays whole at its path and no temporary file is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/png_bytes.h"
#include "support/png_images.h"
#include "support/hand_written_pdf.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Harness;
using test::RunAs;

// The child's exit code when this system lets it make no mount namespace.
constexpr int kNoNamespace = 3;
// Room left on a filled disk: the journal and manifests fit, an output or a copy does not.
constexpr off_t kSlack = 32 * 1024;

enum class Input { jpeg_fake, png, pdf };

struct DiskCase {
  const char* name;
  const char* mode;                 // the output mode
  std::vector<std::string> full;    // folders on a full disk of their own ("all" holds the rest)
  std::string read_only;            // a folder on a read-only mount
  std::string locked;               // a folder of mode 0555, run as a user who is not root
  Input input;
  std::string named;                // the folder the message names (a prefix for "data/")
  bool full_message;                // "is full", else "is not writable"
  bool cache_in_data = false;       // the cache (and scratch) folder inside the data folder
};

// Where the scene's folders lie below the test folder.
struct Layout {
  fs::path base, in, out, data;
  explicit Layout(const fs::path& b, bool all) : base(b) {
    const fs::path root = all ? b / "all" : b;
    in = root / "in";
    out = root / "out";
    data = root / "data";
  }
  fs::path folder(const std::string& name) const {
    if (name == "all") return base / "all";
    if (name == "in") return in;
    if (name == "out") return out;
    return data;
  }
};

std::string input_bytes(Input input) {
  switch (input) {
    case Input::jpeg_fake:
      return test::tiny_jpeg(300'000);
    case Input::png:
      // Its output (about 90 KB) never fits the room a filled disk keeps.
      return test::rgba_png(640, 480, test::natural_photo(640, 480));
    case Input::pdf: {
      std::string samples(400 * 400, '\0');
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<char>((i * 7 + i / 400) % 256);
      return test::one_image_pdf("<< /Type /XObject /Subtype /Image /Width 400 /Height 400 "
                                 "/ColorSpace /DeviceGray /BitsPerComponent 8 >>",
                                 samples, "q 400 0 0 400 100 100 cm /Im0 Do Q");
    }
  }
  return {};
}

const char* input_name(Input input) {
  switch (input) {
    case Input::jpeg_fake: return "photo.jpg";
    case Input::png: return "picture.png";
    case Input::pdf: return "page.pdf";
  }
  return "";
}

bool write_text(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process's own (with a user namespace in which it is root, when it
// may not make one otherwise: not root, or root without the right to mount), its mounts private.
bool own_mount_namespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Fills the disk holding `folder` up to kSlack bytes.
void fill(const fs::path& folder) {
  const fs::path filler = folder / ".filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  off_t written = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) written += n;
  (void)::ftruncate(fd, written > kSlack ? written - kSlack : 0);
  ::close(fd);
}

// The whole scene in a child process: mounts, the run through the harness, and what the child
// found afterwards, written to base/report.json. Returns the child's exit code.
int scene_child(const DiskCase& c, const Layout& l, const std::string& bytes,
                const RunAs& user) {
  const bool mounts = !c.full.empty() || !c.read_only.empty();
  if (mounts && !own_mount_namespace()) return kNoNamespace;
  for (const std::string& name : c.full) {
    const fs::path at = l.folder(name);
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) return kNoNamespace;
  }
  for (const fs::path& f : {l.in, l.out, l.data}) fs::create_directories(f);
  const fs::path original = l.in / input_name(c.input);
  test::write_file(original, bytes);
  for (const std::string& name : c.full) fill(l.folder(name));
  if (!c.read_only.empty()) {
    const fs::path at = l.folder(c.read_only);
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return kNoNamespace;
  }
  if (!c.locked.empty()) {
    test::give_to(user, l.base);
    ::chmod(l.folder(c.locked).c_str(), 0555);
  }

  json output = {{"mode", c.mode}};
  if (std::string(c.mode) == "folder") output["folder"] = l.out.string();
  int status = -1;
  {
    // The cache (and scratch) folder apart, on the work disk, as the application has it.
    Harness h(l.data, l.base / "out.txt", {},
              {.user = user, .fake_engines = c.input == Input::jpeg_fake,
               .cache = ((c.cache_in_data ? l.data : l.base) / "cache").string()});
    h.send({{"op", "itemsAdd"}, {"args", {{"paths", {original.string()}}}}});
    h.send({{"op", "recipeSet"}, {"args", {{"output", output}}}});
    h.send({{"op", "start"}, {"args", json::object()}});
    h.send({{"op", "@waitIdle"}});
    status = h.finish();
  }
  json temps = json::array();
  for (const fs::path& f : {l.in, l.out})
    for (const fs::path& t : test::hidden_temps(f)) temps.push_back(t.string());
  const json report = {{"exited", WIFEXITED(status) ? WEXITSTATUS(status) : -1},
                       {"original", fs::exists(original) && test::read_file(original) == bytes},
                       {"temps", temps}};
  test::write_file(l.base / "report.json", report.dump());
  return 0;
}

class FullDiskTable : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDiskTable, OneMessageNamesTheFolderAndTheOriginalStays) {
  const DiskCase& c = GetParam();
  RunAs user;
  if (!c.locked.empty()) {
    std::string why;
    const auto other = test::unprivileged_user(why);
    if (!other) GTEST_SKIP() << why;
    user = *other;
  }

  test::TempDir dir;
  const Layout l(dir.path(), c.full.size() == 1 && c.full[0] == "all");
  const std::string bytes = input_bytes(c.input);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(scene_child(c, l, bytes, user));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const json report = json::parse(test::read_file(l.base / "report.json"));
  EXPECT_EQ(report["exited"], 0) << test::read_file(l.base / "out.txt.err");
  EXPECT_EQ(report["original"], true);
  EXPECT_EQ(report["temps"], json::array());

  json done;
  std::istringstream lines(test::read_file(l.base / "out.txt"));
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "job-done") done = j["payload"];
  }
  ASSERT_TRUE(done.is_object()) << test::read_file(l.base / "out.txt");
  EXPECT_EQ(done["state"], "failed") << done.dump();
  EXPECT_EQ(done["reason"], "io") << done.dump();
  const std::string message = done.value("message", "");
  RecordProperty("message", message);
  const std::string head = c.full_message ? "The disk holding " : "The folder ";
  const std::string tail = c.full_message ? " is full" : " is not writable";
  if (!c.named.empty() && c.named.back() == '/') {
    // Somewhere in that folder: the store or the scratch folder, whichever the job reached.
    const std::string folder = l.folder(c.named.substr(0, c.named.size() - 1)).string() + "/";
    EXPECT_TRUE(message.starts_with(head + folder) && message.ends_with(tail)) << message;
  } else {
    EXPECT_EQ(message, head + l.folder(c.named).string() + tail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskTable,
    ::testing::Values(
        DiskCase{"same_disk", "replace", {"all"}, "", "", Input::jpeg_fake, "in", true},
        DiskCase{"data_folder", "replace", {"data"}, "", "", Input::jpeg_fake, "data/", true},
        DiskCase{"input_folder", "replace", {"in"}, "", "", Input::jpeg_fake, "in", true},
        DiskCase{"beside", "beside", {"in"}, "", "", Input::jpeg_fake, "in", true},
        DiskCase{"output_folder", "folder", {"out"}, "", "", Input::jpeg_fake, "out", true},
        // pngquant writes in the scratch folder: the output's own write finds the disk full.
        DiskCase{"png_output_folder", "folder", {"out"}, "", "", Input::png, "out", true},
        DiskCase{"pdf_data_folder", "replace", {"data"}, "", "", Input::pdf, "data/", true},
        // The job's scratch folder is never named: the data folder on the same disk is.
        DiskCase{"png_scratch_on_the_data_disk", "replace", {"data"}, "", "", Input::png, "data",
                 true, true},
        DiskCase{"read_only_data_folder", "replace", {}, "data", "", Input::jpeg_fake, "data",
                 false},
        DiskCase{"read_only_output_folder", "folder", {}, "out", "", Input::jpeg_fake, "out",
                 false},
        DiskCase{"output_folder_the_user_cannot_write", "folder", {}, "", "out",
                 Input::jpeg_fake, "out", false}),
    [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
