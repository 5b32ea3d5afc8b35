// The updater against a local HTTPS server: releases signed with minisign, installed over a
// test install folder, and the refusals that must leave that folder untouched.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "updater/release_manifest.h"
#include "updater/updater_state.h"

// Handed to posix_spawnp, so the server process inherits this program's environment.
extern char** environ;

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// This name needs no DNS entry: the fixture maps it to the local server, whose certificate carries
// the same name.
constexpr const char* kHost = "updates.quill.test";

// Gives the command's exit status, or -1 when it did not end by itself. A tool that is not
// installed makes the shell return a non-zero status, so callers need no separate check for it.
int sh(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Keeps spaces in a path from splitting the argument. The path must not contain a single quote
// itself.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// One entry of a test archive.
struct Entry {
  // The defaults keep the test trees short: a path alone is an empty file with mode 0644. `data`
  // matters for 'h' entries alone.
  Entry(std::string path, char type = 'f', std::string content = {}, int mode = 0644,
        std::string data = {})
      : path(std::move(path)), type(type), content(std::move(content)), mode(mode),
        data(std::move(data)) {}
  std::string path;
  char type;  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
  std::string content;  // a file's bytes or a link's target
  int mode;
  std::string data;  // bytes a hard link entry carries
};

// The tree of a good release: an install folder whose executable says `version`.
std::vector<Entry> release_tree(const std::string& version) {
  // The order matters to callers: the install manifest is entry 4, and one test appends a line to
  // it by that index. The manifest names all three files, itself included.
  return {{"./", 'd', "", 0755},
          {"bin/", 'd', "", 0755},
          {"bin/quillmark", 'f', "#!/bin/sh\necho " + version + "\n", 0755},
          {"share/applications/app.quillmark.desktop.desktop", 'f', "[Desktop Entry]\n"},
          {"share/quillmark/install-manifest", 'f',
           "bin/quillmark\nshare/applications/app.quillmark.desktop.desktop\n"
           "share/quillmark/install-manifest\n"}};
}

// Writes the entries in the order given and replaces an existing archive of that name. The asserts
// leave this helper alone, not the calling test, though they still mark the test as failed.
void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // Type and size must be set before the header is written, because a tar header announces how
    // many bytes follow it.
    if (e.type == 'f') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    } else if (e.type == 'd') {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      // The link target set on the next line is what turns this regular entry into a hard link.
      // Its size comes from `data`, so an ordinary hard link announces 0 bytes.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (e.type == 'f' && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    if (e.type == 'h' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream and the end of the archive. This must be done before anyone
  // signs the file, or the signature would cover an incomplete one.
  archive_write_close(a);
  archive_write_free(a);
}

// The whole tree under `dir` as relative path -> content (or link target, or "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Two snapshots compare equal when the names, file contents and link targets are the same;
  // permissions are not recorded.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be noted as "<dir>" and its target lost.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(it->path());
  }
  return out;
}

// Keys, certificates and the server, made once per test program run.
class UpdateServer {
 public:
  // Each step runs only if the ones before it succeeded. The first missing or failing tool leaves
  // ok_ false, the server is not started, and the tests that use the fixture are skipped rather
  // than failed.
  UpdateServer() {
    const fs::path d = dir_.path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = sh("openssl req -x509 " + ec + " -keyout " + quote(d / "ca.key") + " -out " +
             quote(d / "ca.pem") + " -days 2 -subj /CN=QuillTestCA") == 0;
    // The host name has to be in subjectAltName, since TLS clients check it there rather than in
    // the subject.
    write_file(d / "ext.cnf", std::string("subjectAltName=DNS:") + kHost + "\n");
    ok_ = ok_ && sh("openssl req " + ec + " -keyout " + quote(d / "srv.key") + " -out " +
                    quote(d / "srv.csr") + " -subj /CN=" + kHost) == 0;
    // Signs the server's key with the test authority, so a client given ca.pem accepts it and one
    // without it does not.
    ok_ = ok_ && sh("openssl x509 -req -in " + quote(d / "srv.csr") + " -CA " +
                    quote(d / "ca.pem") + " -CAkey " + quote(d / "ca.key") +
                    " -CAcreateserial -days 2 -extfile " + quote(d / "ext.cnf") + " -out " +
                    quote(d / "srv.pem")) == 0;
    // The updater is configured with the public half of "good"; "other" makes signatures that are
    // well formed but come from the wrong key. -W creates keys without a password, so signing
    // never stops for input.
    for (const char* k : {"good", "other"})
      ok_ = ok_ && sh("minisign -G -W -p " + quote(d / (std::string(k) + ".pub")) + " -s " +
                      quote(d / (std::string(k) + ".key"))) == 0;
    fs::create_directories(root());
    if (ok_) start();
  }

  // Waiting after the signal reaps the child. The temporary folder is a member, so it is removed
  // after this body, once the server no longer reads from it.
  ~UpdateServer() {
    if (pid_ > 0) {
      ::close(stdin_);
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Working tools are not enough: the port stays 0 if the server ended without reporting one.
  bool ok() const { return ok_ && port_ > 0; }
  fs::path root() const { return dir_.path() / "www"; }
  fs::path dir() const { return dir_.path(); }
  int port() const { return port_; }

  // Signs `file` into `file.minisig` with key `key` ("good" or "other").
  std::string sign(const fs::path& file, const std::string& comment, const std::string& key = "good",
                   bool legacy = false) {
    // The signature lies beside the archive, and its text is returned because the manifest carries
    // the signature inline. The comment passed with -t is signed too, which is what lets it bind a
    // version and a platform.
    const fs::path sig = file.string() + ".minisig";
    EXPECT_EQ(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                 quote(dir() / (key + ".key")) + " -m " + quote(file) + " -x " + quote(sig) +
                 " -t '" + comment + "'"),
              0);
    return read_file(sig);
  }

 private:
  // Starts node with pipes as its stdin and stdout, then blocks until the first output line, which
  // holds the port. No test can therefore connect before the server has reported itself.
  void start() {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipes are close-on-exec, and the duplicates made here are not. The child thus keeps
    // exactly its two ends and does not hold the writing end of its own stdin.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/app/updater/update_server.mjs";
    // The strings must be complete before their pointers are collected, since growing the vector
    // could move them. They also have to outlive the spawn call.
    std::vector<std::string> args = {"node", script, root().string(), (dir() / "srv.pem").string(),
                                      (dir() / "srv.key").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    // The parent then closes its copies of the child's ends. Otherwise the read loop below would
    // never see the end of the stream if the server died before printing a port.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      // Tells the destructor that there is no process to stop or wait for.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // No line means that the server failed to start; 0 makes ok() false.
    port_ = line.empty() ? 0 : std::stoi(line);
  }

  TempDir dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so nothing below has to cope
    // with a missing server.
    if (!server_.ok()) GTEST_SKIP() << "openssl, minisign or node is missing";
    // The running application's install folder, inside a folder of its own.
    folder_ = (place_.path() / "quillmark").string();
    // Lays out version 0.6.0 as plain files from the same tree that the releases use, so old and
    // new differ in the version text alone.
    for (const Entry& e : release_tree("0.6.0")) {
      if (e.type == 'd') continue;
      write_file(fs::path(folder_) / e.path, e.content);
    }
    fs::permissions(fs::path(folder_) / "bin/quillmark", fs::perms(0755));
    // Taken after the whole layout is in place; expect_untouched compares against it. A test that
    // adds files of its own has to take it again.
    before_ = snapshot(folder_);

    UpdaterSettings settings;
    settings.running_version = "0.6.0";
    settings.platform = std::string(platform_key());
    settings.install_folder = folder_;
    settings.fetch.ca_file = (server_.dir() / "ca.pem").string();
    settings.fetch.connect_to = {std::string(kHost) + ":443:127.0.0.1:" +
                                 std::to_string(server_.port())};
    json plugins = {{"updater",
                     {{"pubkey", read_file(server_.dir() / "good.pub")},
                      {"endpoints", {std::string("https://") + kHost +
                                     "/updates/quillmark/latest.json"}}}}};
    state_ = make_updater_state(plugins, settings);
    ASSERT_TRUE(state_->config);
    // Besides keeping the event, this lists the folder around the install at that moment, so a
    // test can tell afterwards what was visible there during the download. The lock is needed
    // because an install may run on another thread while the test polls events_.
    state_->emit_progress = [this](const json& p) {
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(place_.path())) beside.push_back(e.path().filename());
      std::lock_guard lk(mu_);
      events_.push_back(p);
      beside_during_download_.push_back(std::move(beside));
    };
  }

  // Publishes a release: the archive at /releases/<name>, signed as asked, and the manifest.
  void publish(const std::string& version, const std::vector<Entry>& tree,
               const std::string& comment = "", const std::string& key = "good",
               bool legacy = false, const std::string& platform = "") {
    // The name depends on the version alone, so publishing a version again replaces its archive
    // and the manifest.
    const fs::path archive = server_.root() / "releases" / ("q-" + version + ".tar.gz");
    fs::create_directories(archive.parent_path());
    // The archive must be finished before it is signed, and signed before the manifest that quotes
    // the signature is written.
    write_tar_gz(archive, tree);
    const std::string plat = platform.empty() ? std::string(platform_key()) : platform;
    // Without an explicit comment the signature is bound to the release, as in "version:0.7.0
    // platform:" plus the platform key. Passing another comment gives a valid signature that
    // belongs to something else.
    const std::string signature = server_.sign(
        archive, comment.empty() ? "version:" + version + " platform:" + plat : comment, key,
        legacy);
    set_manifest(version, plat, signature, archive.filename().string());
  }

  void set_manifest(const std::string& version, const std::string& platform,
                    const std::string& signature, const std::string& file) {
    // Lists a single platform, which is how a test can publish a release that lacks the running
    // one.
    json manifest = {{"version", version},
                     {"notes", "test"},
                     {"pub_date", "2026-01-01T00:00:00Z"},
                     {"platforms",
                      {{platform,
                        {{"url", std::string("https://") + kHost + "/releases/" + file},
                         {"signature", signature}}}}}};
    write_file(server_.root() / "updates/quillmark/latest.json", manifest.dump());
  }

  fs::path archive_of(const std::string& version) {
    // Must follow the naming in publish. Tests also append suffixes such as ".cut" or ".slow" to
    // this path to make the server misbehave for that archive.
    return server_.root() / "releases" / ("q-" + version + ".tar.gz");
  }

  // The folder is as it was and nothing was left beside it.
  void expect_untouched() {
    // Two checks are needed: the snapshot covers the inside of the install folder, and the listing
    // finds a download, an unpacked tree or a backup left next to it.
    EXPECT_EQ(snapshot(folder_), before_);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(place_.path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"quillmark"});
  }

  // Made on first use, so listing the tests starts nothing.
  static UpdateServer& server() {
    static UpdateServer s;
    return s;
  }
  // Binding this member makes the server on the first fixture and shares it afterwards. Published
  // files therefore stay around for later tests of the same run.
  UpdateServer& server_ = server();
  TempDir place_;
  std::string folder_;
  std::map<std::string, std::string> before_;
  std::shared_ptr<UpdaterState> state_;
  std::mutex mu_;
  std::vector<json> events_;
  std::vector<std::vector<std::string>> beside_during_download_;
};


// The full path of an update: the check finds the release and keeps it, the install downloads,
// verifies and swaps it in.
TEST_F(UpdateInstall, FindsInstallsAndSwapsANewerSignedRelease) {
  publish("0.7.0", release_tree("0.7.0"));
  auto found = update_check(*state_);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, (json{{"available", true}, {"version", "0.7.0"}}));

  auto installed = update_install(*state_);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(*installed, (json{{"version", "0.7.0"}}));
  EXPECT_EQ(read_file(fs::path(folder_) / "bin/quillmark"), "#!/bin/sh\necho 0.7.0\n");
  // The mode has to come from the archive entry; without the execute bit the new version could not
  // be started.
  EXPECT_EQ(fs::status(fs::path(folder_) / "bin/quillmark").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(place_.path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"quillmark"});
  // The last piece is always reported, with the announced total.
  ASSERT_FALSE(events_.empty());
  // The number of bytes reported at the end equals the size of the archive on the server, so no
  // piece went uncounted.
  EXPECT_EQ(events_.back()["done"], fs::file_size(archive_of("0.7.0")));
  EXPECT_EQ(events_.back()["total"], events_.back()["done"]);
  // While it arrives the archive has no name beside the folder: what is unpacked is what was
  // hashed, and nothing can be put in its place by name.
  for (const auto& names : beside_during_download_)
    EXPECT_EQ(names, std::vector<std::string>{"quillmark"});
  // The update stays kept after the install.
  std::lock_guard lk(state_->pending_mu);
  EXPECT_TRUE(state_->pending);
}

// A higher version is found first, so there is something to clear. 0.6.0-rc.1 is in the list
// because a pre-release ranks below its release, though its text is longer.
TEST_F(UpdateInstall, SameOrOlderVersionIsNoUpdateAndClearsTheKeptOne) {
  publish("0.7.0", release_tree("0.7.0"));
  ASSERT_TRUE(update_check(*state_).ok());
  for (const char* version : {"0.6.0", "0.5.9", "0.6.0-rc.1"}) {
    publish(version, release_tree(version));
    auto found = update_check(*state_);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(*found, (json{{"available", false}, {"version", nullptr}})) << version;
    // Were 0.7.0 still kept, this install would go ahead; the error shows that the check dropped
    // it.
    auto install = update_install(*state_);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), core_error(ErrorCode::not_found, "no update to install: check first"));
  }
  expect_untouched();
}

// The version is newer, but the manifest has no entry for this platform. That is reported as an
// error and not as "no update".
TEST_F(UpdateInstall, ManifestWithoutThisPlatformIsAnError) {
  publish("0.7.0", release_tree("0.7.0"), "", "good", false, "darwin-aarch64");
  auto found = update_check(*state_);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(),
            core_error(ErrorCode::io, "no release for " + std::string(platform_key())));
}

// Each row publishes one bad release as 0.7.0 and names a piece of the expected message. All
// refusals share the code io, so the text is what proves that the intended check refused.
TEST_F(UpdateInstall, RefusalsLeaveTheInstallFolderUntouched) {
  const std::string plat(platform_key());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message_part;
    bool nothing_arrives = false;  // refused before any byte is written
  };
  // The extra entry follows a complete, valid tree, so nothing but that entry can be the reason
  // for the refusal.
  auto tree_plus = [](Entry extra) {
    auto t = release_tree("0.7.0");
    t.push_back(std::move(extra));
    return t;
  };
  const std::vector<Case> cases = {
      {"changed archive",
       [&] {
         publish("0.7.0", release_tree("0.7.0"));
         // Replaces the archive after signing, while the manifest keeps the signature of the first
         // bytes.
         write_tar_gz(archive_of("0.7.0"), release_tree("0.7.0-evil"));
       },
       "does not match the archive"},
      {"another key", [&] { publish("0.7.0", release_tree("0.7.0"), "", "other"); },
       "another key"},
      {"legacy signature", [&] { publish("0.7.0", release_tree("0.7.0"), "", "good", true); },
       "legacy"},
      {"comment of another version",
       [&] { publish("0.7.0", release_tree("0.7.0"), "version:0.6.5 platform:" + plat); },
       "not bound to version 0.7.0"},
      {"comment of another platform",
       [&] { publish("0.7.0", release_tree("0.7.0"), "version:0.7.0 platform:linux-riscv64"); },
       "not bound to version 0.7.0"},
      {"entry with ../", [&] { publish("0.7.0", tree_plus({"bin/../../evil", 'f', "x"})); },
       "outside its folder"},
      {"absolute entry",
       [&] { publish("0.7.0", tree_plus({(place_.path() / "evil").string(), 'f', "x"})); },
       "outside its folder"},
      {"link leading out", [&] { publish("0.7.0", tree_plus({"bin/out", 'l', "../../.."})); },
       "link leading out"},
      {"absolute link", [&] { publish("0.7.0", tree_plus({"bin/out", 'l', "/etc/passwd"})); },
       "link leading out"},
      {"hard link leading out",
       [&] { publish("0.7.0", tree_plus({"bin/hard", 'h', "../../etc/passwd"})); },
       "link leading out"},
      {"chain of links leading out",
       [&] {
         // By its text, x climbs from share/d/y to share/d, share and the root, and so stays
         // inside. When followed, y is already share, so the same three steps reach the root, its
         // parent and the folder above that.
         auto t = tree_plus({"share/d/", 'd', "", 0755});
         t.push_back({"share/d/y", 'l', ".."});
         t.push_back({"share/d/x", 'l', "y/../../.."});  // inside by its text, not when followed
         publish("0.7.0", t);
       },
       "link leading out"},
      {"file through a link",
       [&] {
         // share/up leads to the release's own root, so the link is allowed by itself. It is the
         // file whose path runs through it that is refused, hence a different message.
         auto t = tree_plus({"share/up", 'l', ".."});
         t.push_back({"share/up/up/evil", 'f', "x"});
         publish("0.7.0", t);
       },
       "cannot be unpacked"},
      {"hard link through a linked folder",
       [&] {
         // x leads to the folder that holds the install folder, though its text stays inside;
         // a hard link through it with data would write into the running install.
         auto t = tree_plus({"share/d/", 'd', "", 0755});
         // y leads to share, so the two steps up in x reach the release's root and then the folder
         // above it, from where "quillmark/bin/quillmark" is the installed executable.
         t.push_back({"share/d/y", 'l', ".."});
         t.push_back({"share/d/x", 'l', "y/../.."});
         t.push_back({"bin/hard", 'h', "share/d/x/quillmark/bin/quillmark", 0644, "evil"});
         publish("0.7.0", t);
       },
       "link leading out"},
      {"not an install folder",
       [&] { publish("0.7.0", {{"bin/quillmark", 'f', "x", 0755}}); }, "does not hold an install folder"},
      {"announced over 1 GiB",
       [&] {
         publish("0.7.0", release_tree("0.7.0"));
         // Makes the server announce a huge size. The refusal has to come from the announcement,
         // before a progress event is sent.
         write_file(archive_of("0.7.0").string() + ".huge", "");
       },
       "larger than allowed", true},
  };
  // One updater state serves all rows. This works because each refusal leaves version 0.6.0 in
  // place, so 0.7.0 is still newer for the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Forgets the events of earlier rows, so the check for "nothing arrives" looks at this row
      // alone.
      std::lock_guard lk(mu_);
      events_.clear();
    }
    c.arrange();
    // The check reads the manifest and still succeeds for each of these releases; the refusal
    // comes at the install.
    auto found = update_check(*state_);
    ASSERT_TRUE(found.ok()) << found.error().message;
    auto install = update_install(*state_);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error().code, ErrorCode::io);
    EXPECT_NE(install.error().message.find(c.message_part), std::string::npos)
        << install.error().message;
    expect_untouched();
    // A path such as "bin/../../evil" would land one level above the unpacked tree, so both
    // folders around the install are searched for the file.
    EXPECT_FALSE(fs::exists(place_.path().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(place_.path() / "evil"));
    if (c.nothing_arrives) {
      std::lock_guard lk(mu_);
      EXPECT_TRUE(events_.empty()) << events_.size();
    }
  }
}

// The release itself is good; a file of another program inside the folder is what stops the
// install, since a swap would take that file away.
TEST_F(UpdateInstall, OnlyADedicatedInstallFolderIsReplaced) {
  publish("0.7.0", release_tree("0.7.0"));
  // Had a download been tried, the missing archive would produce a different message from the one
  // expected below.
  fs::remove(archive_of("0.7.0"));  // refused before anything is downloaded
  write_file(fs::path(folder_) / "share/other-program/data", "x");
  // Taken again because the foreign file is now part of what must survive.
  before_ = snapshot(folder_);
  ASSERT_TRUE(update_check(*state_).ok());
  auto install = update_install(*state_);
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error().code, ErrorCode::io);
  EXPECT_NE(install.error().message.find("only a dedicated install folder"), std::string::npos)
      << install.error().message;
  expect_untouched();
}

// The folder and its contents stay the same between the two calls and only HOME changes. It is
// refused as ~/.local and accepted once HOME points elsewhere, so the location decides, not what
// the folder holds.
TEST(DedicatedInstallFolder, SharedPrefixesAreRefusedWhateverTheyHold) {
  TempDir home;
  const std::string prefix = (home.path() / ".local").string();
  for (const Entry& e : release_tree("0.6.0"))
    if (e.type != 'd') write_file(fs::path(prefix) / e.path, e.content);
  const char* saved = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.str().c_str(), 1);
  Status refused = check_dedicated_install_folder(prefix);
  ::setenv("HOME", (home.path() / "elsewhere").c_str(), 1);
  Status accepted = check_dedicated_install_folder(prefix);
  // HOME is put back before the first assert, because a failing assert returns at once and would
  // leave the changed value to later tests.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("shared prefix"), std::string::npos);
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  // These are refused whatever HOME is. Only the failure is checked here, not its wording.
  for (const char* p : {"/usr", "/usr/local", "/opt", "/"})
    EXPECT_FALSE(check_dedicated_install_folder(p).ok()) << p;
}

// Sets HOME for one scope and puts the old value back.
class HomeAs {
 public:
  // Copies the old value before changing it. If HOME was unset, saved_ stays empty, and the
  // destructor then unsets it again instead of leaving an empty string.
  explicit HomeAs(const std::string& home) {
    if (const char* saved = std::getenv("HOME")) saved_ = saved;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeAs() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

// One folder is named in five ways: plain, with a trailing slash, with "/.", with a doubled
// leading slash and through a symbolic link. Comparing the texts would miss all but the first, so
// the paths must be resolved before they are compared.
TEST(DedicatedInstallFolder, TheHomeFolderIsRefusedHoweverHomeIsSpelled) {
  TempDir place;
  const fs::path h = place.path() / "h";
  for (const Entry& e : release_tree("0.6.0"))
    if (e.type != 'd') write_file(h / e.path, e.content);
  fs::create_symlink(h, place.path() / "link-to-h");
  const std::string home = h.string();
  const std::vector<std::string> spellings = {home, home + "/", home + "/.", "/" + home,
                                              (place.path() / "link-to-h").string()};
  for (const std::string& spelled : spellings) {
    SCOPED_TRACE(spelled);
    {
      // Lives in its own block, so HOME is restored before the second guard sets it. A failing
      // assert in between restores it as well.
      HomeAs as(spelled);
      Status refused = check_dedicated_install_folder(home);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().message.find("shared prefix"), std::string::npos)
          << refused.error().message;
    }
    // The folder spelled the same ways, HOME plain.
    HomeAs as(home);
    EXPECT_FALSE(check_dedicated_install_folder(spelled).ok());
  }
  // Elsewhere, the same folder is a dedicated install.
  HomeAs elsewhere((place.path() / "elsewhere").string());
  // The control case: the contents pass as a dedicated install, so the refusals above came from
  // HOME alone.
  Status accepted = check_dedicated_install_folder(home);
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
}

// The second install follows without a new check, so it depends on the kept update outliving the
// failed download. The marker file is not removed in between, so the server has to cut the
// connection just once.
TEST_F(UpdateInstall, ACutConnectionKeepsTheUpdateAndARetryWorks) {
  publish("0.7.0", release_tree("0.7.0"));
  write_file(archive_of("0.7.0").string() + ".cut", "");
  ASSERT_TRUE(update_check(*state_).ok());
  auto first = update_install(*state_);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::io);
  // Checked between the attempts, because a partial download left behind could get in the way of
  // the retry.
  expect_untouched();
  auto retry = update_install(*state_);
  ASSERT_TRUE(retry.ok()) << retry.error().message;
  EXPECT_EQ(read_file(fs::path(folder_) / "bin/quillmark"), "#!/bin/sh\necho 0.7.0\n");
}

TEST_F(UpdateInstall, ASecondInstallWhileOneRunsIsRefused) {
  // A release large enough to arrive in several slow pieces.
  auto tree = release_tree("0.7.0");
  std::string noise(400'000, '\0');
  // Scattered bytes hardly compress, so the archive stays large. They are the same in each run and
  // are compared with the installed file at the end.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  tree.push_back({"share/quillmark/blob", 'f', noise});
  // Entry 4 is the install manifest; the new file is added so that the list still names every file
  // of the release.
  tree[4].content += "share/quillmark/blob\n";
  publish("0.7.0", tree);
  write_file(archive_of("0.7.0").string() + ".slow", "");
  ASSERT_TRUE(update_check(*state_).ok());
  // The future of std::async waits for its thread when destroyed. Even if an assert below returns
  // early, the install ends before the fixture it uses goes away.
  auto running = std::async(std::launch::async, [this] { return update_install(*state_); });
  // Waits up to 500 times 10 ms for the first progress event, which shows that the first install
  // is in the middle of its download.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu_);
      if (!events_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Refused at once rather than queued, and without disturbing the first install, which must still
  // succeed below.
  auto second = update_install(*state_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), core_error(ErrorCode::io, "an update is already being installed"));
  auto first = running.get();
  EXPECT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(read_file(fs::path(folder_) / "share/quillmark/blob"), noise);
}

TEST_F(UpdateInstall, RedirectsAreFollowedOnlyToHttps) {
  publish("0.7.0", release_tree("0.7.0"));
  const fs::path manifest = server_.root() / "updates/quillmark/latest.json";
  fs::create_directories(server_.root() / "moved");
  // Moved away from the configured address, so the check can find the manifest only by following
  // the redirect.
  fs::rename(manifest, server_.root() / "moved/latest.json");
  write_file(manifest.string() + ".redirect",
             std::string("https://") + kHost + "/moved/latest.json");
  auto found = update_check(*state_);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ((*found)["version"], "0.7.0");

  // The new target names the same manifest but over plain http; the change of scheme is what must
  // be refused.
  write_file(manifest.string() + ".redirect",
             "http://127.0.0.1:" + std::to_string(server_.port()) + "/moved/latest.json");
  auto refused = update_check(*state_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::io);
  // The server and its files are shared by later tests, whose checks would otherwise still be
  // redirected.
  fs::remove(manifest.string() + ".redirect");
  // The kept update survives the failed check.
  std::lock_guard lk(state_->pending_mu);
  ASSERT_TRUE(state_->pending);
  EXPECT_EQ(state_->pending->version, "0.7.0");
}

// Everything about the release is valid; the missing authority alone makes the connection fail,
// before a manifest is read.
TEST_F(UpdateInstall, AnUntrustedCertificateIsRefused) {
  publish("0.7.0", release_tree("0.7.0"));
  state_->settings.fetch.ca_file.clear();  // the system's authorities do not know the test CA
  auto refused = update_check(*state_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::io);
  EXPECT_NE(refused.error().message.find("failed"), std::string::npos) << refused.error().message;
}

// Needs neither server nor tools. Without a configuration the status still answers, while check
// and install return the same error before doing anything else.
TEST(UpdateCommands, UnconfiguredUpdaterRefuses) {
  auto state = make_updater_state(built_in_plugins(), UpdaterSettings{});
  EXPECT_EQ(update_status(*state), (json{{"configured", false}}));
  const CoreError want{ErrorCode::not_implemented, "the updater is not configured (docs/updater.md)"};
  EXPECT_EQ(update_check(*state).error(), want);
  EXPECT_EQ(update_install(*state).error(), want);
}

}  // namespace
}  // namespace qm::app
