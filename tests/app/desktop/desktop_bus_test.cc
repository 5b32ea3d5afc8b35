// The desktop services against fake D-Bus services on private buses: a session bus, and a
// second bus standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS) where logind answers.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/desktop_bus.h"
#include "desktop/notifier.h"
#include "desktop/opener.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

// GDBus checks traffic against these signatures: a call whose arguments don't fit is refused
// before on_call runs, and a reply has to have the out types given here. A signature changed here
// needs the matching reply in on_call changed with it.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

// One fake service on its own connection, served by its own thread's main loop. Records every
// method call and LauncherEntry signal as (member, parameters).
class FakeService {
 public:
  // Waiting for ready_ means the setup in serve() has run, name request included, before a test
  // makes its first call. The lambda copies the address string but only the pointers of the other
  // three. A null interface turns the fake into a listener for LauncherEntry signals instead of a
  // service.
  FakeService(const std::string& address, const char* name, const char* path,
              const char* interface)
      : thread_([=, this] { serve(address, name, path, interface); }) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  // Quitting the loop lets serve() go on to its cleanup, and the join waits for that to end. The
  // cleanup drops the records, so pointers obtained from wait_for() must not be used afterwards.
  ~FakeService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Waits until `count` records exist; answers a copy of them.
  // The calls so far, once `count` of them (named `method`, when given) have arrived. The bound
  // only keeps a broken build from hanging.
  std::vector<std::pair<std::string, GVariant*>> wait_for(std::size_t count,
                                                          std::string_view method = {}) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(300), [&] {
      return std::size_t(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
               return method.empty() || c.first == method;
             })) >= count;
    });
    // The whole list comes back, including calls that don't match `method`, so callers filter
    // again. After a timeout it can be shorter than asked, hence the size checks in the tests. The
    // GVariants are borrowed from calls_; the caller gets no reference.
    return calls_;
  }

  // on_call reads this when Inhibit arrives, so a test sets it before asking for the inhibitor.
  int inhibit_write_end = -1;  // handed out by Inhibit
  // Not counted up between calls: two notifications in a row both get 7 as their id.
  guint32 next_id = 7;         // Notify's answer
  // While set, ShowItems is left unanswered (a slow file manager) until answer_held().
  bool hold_show_items = false;
  void answer_held() {
    std::lock_guard lk(mu_);
    // A null value replies with the empty tuple, which fits ShowItems because it has no out
    // argument. Replying uses up the invocation, so the list is cleared to keep a second call from
    // answering the same ones again.
    for (GDBusMethodInvocation* inv : held_) g_dbus_method_invocation_return_value(inv, nullptr);
    held_.clear();
  }

 private:
  void serve(const std::string& address, const char* name, const char* path,
             const char* interface) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls and signals to the context that is the thread default at
    // registration. Without this push they would go to the global default context, which nobody
    // runs while a test blocks in a synchronous call or in wait_for().
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, not the shared one from g_bus_get_sync: it can reach either bus by
    // address, and the fake stays a separate peer from the code under test.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint reg = 0, sub = 0;
    if (interface) {
      static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
      reg = g_dbus_connection_register_object(c, path,
                                              g_dbus_node_info_lookup_interface(info, interface),
                                              &vtable, this, nullptr, nullptr);
      // The name is requested only after the object is registered, so a client that finds the name
      // also finds something answering behind it.
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr);
      if (r) g_variant_unref(r);
    } else {
      // The null sender and object path match the signal from whichever connection and path it is
      // sent. No name is requested, since a broadcast signal has no addressee.
      sub = g_dbus_connection_signal_subscribe(
          c, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &FakeService::on_signal, this, nullptr);
    }
    {
      // loop_ is written before this lock is taken, and the constructor reads ready_ under the
      // same mutex, so the creating thread sees a valid loop_ when it later quits it.
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // An id of 0 means nothing was registered, so only the one of the two that was set up is
    // undone.
    if (reg) g_dbus_connection_unregister_object(c, reg);
    if (sub) g_dbus_connection_signal_unsubscribe(c, sub);
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    for (auto& [m, v] : calls_) g_variant_unref(v);
  }

  void record(const char* member, GVariant* params) {
    std::lock_guard lk(mu_);
    // GDBus lends params for the length of the callback only. The reference taken here keeps them
    // until serve() drops it at its end.
    calls_.emplace_back(member, g_variant_ref(params));
    cv_.notify_all();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* params, gpointer self) {
    static_cast<FakeService*>(self)->record(member, params);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    std::string m = method;
    if (m == "ShowItems" && self->hold_show_items) {
      // Held before it is recorded: whoever saw the record can answer it.
      {
        std::lock_guard lk(self->mu_);
        // The handler owns the invocation, so it can be kept past the callback and answered later
        // from the test's thread. The caller stays without a reply until then.
        self->held_.push_back(inv);
      }
      self->record(method, params);
      return;
    }
    // Recorded before the reply goes out: once a caller has its answer, the record already exists
    // and wait_for() finds it.
    self->record(method, params);
    if (m == "Notify") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", self->next_id));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "Inhibit") {
      GUnixFDList* list = g_unix_fd_list_new();
      // The list stores a duplicate of the descriptor, so the test still owns its write end and
      // has to close it itself. The "h" value in the reply is a position in the list, here 0, and
      // not a descriptor number.
      gint index = g_unix_fd_list_append(list, self->inhibit_write_end, nullptr);
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), list);
      g_object_unref(list);
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::pair<std::string, GVariant*>> calls_;
  std::vector<GDBusMethodInvocation*> held_;
  // Declared last because members are built in this order: the thread starts only once the mutex,
  // the condition variable and the lists it uses exist.
  std::thread thread_;
};

// Gives each test two fresh buses with no services on them. A test chooses where a FakeService
// lives by the address it passes, while the code under test finds the buses through the two
// environment variables.
class DesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system bus goes up first because g_test_dbus_up sets DBUS_SESSION_BUS_ADDRESS every
    // time. The session bus has to be the last one started, or the variable would point at the
    // wrong bus.
    system_bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(system_bus_);
    system_address_ = g_test_dbus_get_bus_address(system_bus_);
    session_bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(session_bus_);  // sets DBUS_SESSION_BUS_ADDRESS
    session_address_ = g_test_dbus_get_bus_address(session_bus_);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_address_.c_str(), 1);
  }
  void TearDown() override {
    // Stopped, not torn down: libnotify keeps its session bus connection for the process, and a
    // test bus's last unref waits 30 s for that connection to go. The objects are kept instead.
    g_test_dbus_stop(session_bus_);
    g_test_dbus_stop(system_bus_);
    kept_buses().push_back(session_bus_);
    kept_buses().push_back(system_bus_);
  }

  // Entries are never unreffed, which is what avoids the wait on the last unref. Two stopped buses
  // per test stay allocated until the process ends.
  static std::vector<GTestDBus*>& kept_buses() {
    static std::vector<GTestDBus*> buses;
    return buses;
  }

  std::string session_address_, system_address_;

 private:
  GTestDBus* system_bus_ = nullptr;
  GTestDBus* session_bus_ = nullptr;
};

// The child comes with a new reference and owns the text, so the string is copied before the
// unref. Child i must be of a string type.
std::string str(GVariant* v, gsize i) {
  GVariant* c = g_variant_get_child_value(v, i);
  std::string s = g_variant_get_string(c, nullptr);
  g_variant_unref(c);
  return s;
}

TEST_F(DesktopBus, NotificationsReplaceTheLastAndEscapeTheBody) {
  FakeService fake(session_address_, "org.freedesktop.Notifications",
                   "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
  EXPECT_TRUE(notification_server_answers());
  Notifier notifier;
  notifier.show("Done", "3 files <saved> & more");
  notifier.show("Done again", "second");
  std::vector<GVariant*> notifies;
  // The records can also hold the other methods of the interface, so only Notify is counted and
  // kept. The pointers stay valid because `fake` lives to the end of the test.
  for (auto& [m, v] : fake.wait_for(2, "Notify"))
    if (m == "Notify") notifies.push_back(v);
  ASSERT_EQ(notifies.size(), 2u);
  guint32 replaces[2];
  for (int i = 0; i < 2; ++i) {
    // Child 1 of Notify's arguments is the id to replace, with 0 for none. The checks below read
    // the app name at 0, the summary at 3, the body at 4 and the hints at 6.
    GVariant* r = g_variant_get_child_value(notifies[i], 1);
    replaces[i] = g_variant_get_uint32(r);
    g_variant_unref(r);
  }
  EXPECT_EQ(replaces[0], 0u);
  EXPECT_EQ(replaces[1], 7u);  // the id the server answered first
  EXPECT_EQ(str(notifies[0], 0), "Quillmark");
  EXPECT_EQ(str(notifies[0], 3), "Done");
  // The fake lists body-markup among its capabilities, so an unescaped angle bracket in a file
  // name would be read as a tag.
  EXPECT_EQ(str(notifies[0], 4), "3 files &lt;saved&gt; &amp; more");
  EXPECT_EQ(str(notifies[1], 3), "Done again");
  GVariant* hints = g_variant_get_child_value(notifies[0], 6);
  GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(g_variant_get_string(entry, nullptr), "app.quillmark.desktop");
  g_variant_unref(entry);
  g_variant_unref(hints);
}

// The session bus is up but no FakeService is started, so the name has no owner.
TEST_F(DesktopBus, NoNotificationServerAnswersFalseQuietly) {
  EXPECT_FALSE(notification_server_answers());
  Notifier notifier;
  notifier.show("t", "b");  // nothing to see, nothing fails
}

TEST_F(DesktopBus, LauncherEntryCarriesProgressAndVisibility) {
  FakeService fake(session_address_, nullptr, nullptr, nullptr);
  launcher_entry_update("application://app.quillmark.desktop.desktop", true, 0.42);
  launcher_entry_update("application://app.quillmark.desktop.desktop", false, 0.0);
  auto got = fake.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].first, "Update");
    EXPECT_EQ(str(got[i].second, 0), "application://app.quillmark.desktop.desktop");
    GVariant* props = g_variant_get_child_value(got[i].second, 1);
    // Both variables start out wrong: -1 is neither 0.42 nor 0.0, and visible is the opposite of
    // what should arrive (FALSE for i = 0, where TRUE is expected). A lookup that writes nothing
    // therefore can't pass.
    double progress = -1;
    gboolean visible = i == 0 ? FALSE : TRUE;
    EXPECT_TRUE(g_variant_lookup(props, "progress", "d", &progress));
    EXPECT_TRUE(g_variant_lookup(props, "progress-visible", "b", &visible));
    EXPECT_DOUBLE_EQ(progress, i == 0 ? 0.42 : 0.0);
    EXPECT_EQ(visible, i == 0 ? TRUE : FALSE);
    g_variant_unref(props);
  }
}

TEST_F(DesktopBus, LogindInhibitorIsHeldUntilItsDescriptorCloses) {
  EXPECT_FALSE(logind_inhibit_idle("Quillmark", "why").has_value());  // nobody answers
  int pipe_fds[2];
  // The pipe plays the lock. Its read end reports end of file only when every copy of the write
  // end is closed, so polling it tells whether somebody still holds the inhibitor.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  {
    FakeService fake(system_address_, "org.freedesktop.login1", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager");
    fake.inhibit_write_end = pipe_fds[1];
    auto fd = logind_inhibit_idle("Quillmark", "Quillmark is compressing files");
    ASSERT_TRUE(fd.has_value());
    // Without close-on-exec a program started from this process would inherit the lock and keep it
    // after our copy is closed.
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    auto calls = fake.wait_for(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(str(calls[0].second, 0), "idle");
    EXPECT_EQ(str(calls[0].second, 1), "Quillmark");
    EXPECT_EQ(str(calls[0].second, 2), "Quillmark is compressing files");
    EXPECT_EQ(str(calls[0].second, 3), "block");
    ::close(pipe_fds[1]);
    // Held: the lock's read end sees no end of file while our copy is open.
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The test's own write end is closed by now, so the copy in fd is what keeps the pipe open.
    // The 0 means 100 ms passed with nothing to report.
    EXPECT_EQ(::poll(&p, 1, 100), 0);
    ::close(*fd);
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char b;
    // poll answers 1 for data as well as for a hang-up; reading 0 bytes is what shows end of file.
    EXPECT_EQ(::read(pipe_fds[0], &b, 1), 0);  // released
  }
  ::close(pipe_fds[0]);
}

// Starts a reveal; answers its status once it came, running this thread's main context.
struct RevealWait {
  std::optional<Status> status;
  // Each iteration blocks until a source of the default main context is ready, so the callback has
  // to be delivered there. If the callback already ran inside the call, this returns at once.
  void wait() {
    while (!status) g_main_context_iteration(nullptr, TRUE);
  }
};

Status reveal_now(const std::string& path, const UriLauncher& launch) {
  RevealWait w;
  // The callback writes into w on this stack frame, so the wait must finish before the function
  // returns.
  reveal_in_file_manager(path, [&](Status s) { w.status = std::move(s); }, launch);
  w.wait();
  return *w.status;
}

TEST_F(DesktopBus, RevealAsksTheFileManagerElseOpensTheFolder) {
  test::TempDir dir;
  // The space tests the escaping: file_uri ends in a%20b.png, and ShowItems must carry that form.
  test::write_file(dir / "a b.png", "x");
  const std::string file = (dir / "a b.png").string();
  std::vector<std::string> opened;
  auto launch = [&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  };
  gchar* folder_uri = g_filename_to_uri(dir.str().c_str(), nullptr, nullptr);
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);

  // No file manager: the enclosing folder opens.
  EXPECT_TRUE(reveal_now(file, launch).ok());
  EXPECT_EQ(opened, std::vector<std::string>{folder_uri});
  // Nothing takes it: "io".
  auto none = reveal_now(file, [](const std::string&) { return false; });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ErrorCode::io);
  // A path that does not resolve: "io" with the system's text.
  auto missing = reveal_now(dir.str() + "/gone.png", launch);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), io_core_error(dir.str() + "/gone.png", ENOENT));

  // Drops the folder recorded by the first reveal, so the emptiness check after the fake's block
  // shows that no folder opened this time.
  opened.clear();
  {
    FakeService fake(session_address_, "org.freedesktop.FileManager1",
                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1");
    EXPECT_TRUE(reveal_now(file, launch).ok());
    auto calls = fake.wait_for(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "ShowItems");
    GVariant* uris = g_variant_get_child_value(calls[0].second, 0);
    ASSERT_EQ(g_variant_n_children(uris), 1u);
    EXPECT_EQ(str(uris, 0), file_uri);
    g_variant_unref(uris);
  }
  EXPECT_TRUE(opened.empty());
  g_free(folder_uri);
  g_free(file_uri);
}

// A slow file manager: the call returns at once, the answer comes when the file manager's does,
// and nothing else opens, neither on its late answer nor when it never answers.
TEST_F(DesktopBus, RevealDoesNotWaitForASlowFileManagerNorOpenASecondWindow) {
  test::TempDir dir;
  test::write_file(dir / "a.png", "x");
  const std::string file = (dir / "a.png").string();
  std::vector<std::string> opened;
  auto launch = [&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  };
  FakeService fake(session_address_, "org.freedesktop.FileManager1",
                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1");
  fake.hold_show_items = true;
  RevealWait late;
  reveal_in_file_manager(file, [&](Status s) { late.status = std::move(s); }, launch);
  EXPECT_FALSE(late.status.has_value());  // returned before the file manager answered
  // on_call holds the invocation before recording it, so after this wait answer_held() has one to
  // answer.
  fake.wait_for(1);
  fake.answer_held();
  late.wait();
  EXPECT_TRUE(late.status->ok());

  RevealWait never;
  // The last argument shortens the call's time limit. Running into it still has to give an ok
  // status, with no folder opened.
  reveal_in_file_manager(file, [&](Status s) { never.status = std::move(s); }, launch, 200);
  never.wait();  // the call's own time bound passed
  EXPECT_TRUE(never.status->ok());
  EXPECT_TRUE(opened.empty());
  // held_ is emptied nowhere else, so the second request gets its reply here, before the fake goes
  // away.
  fake.answer_held();
}

TEST(OpenWebLink, ChecksTheSchemeThenTheAddress) {
  struct Case {
    std::string address;
    bool launched;
    std::optional<std::string> failure;
  } cases[] = {
      {"https://example.org/support", true, std::nullopt},
      {"HTTPS://Example.org/A", true, std::nullopt},  // handed on unchanged
      {"http://x.y", true, std::nullopt},
      {"", false, "not a web link: "},
      {"https:/example.org", false, "not a web link: https:/example.org"},
      {"file:///etc/passwd", false, "not a web link: file:///etc/passwd"},
      {"mailto:a@b.c", false, "not a web link: mailto:a@b.c"},
      {"https://exa mple.org/", false, "not a valid URL"},
      {"https://example.org/a<b", false, "not a valid URL"},
      {"https://example.org/%zz", false, "not a valid URL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> launched;
    auto failure = open_web_link(c.address, [&](const std::string& u) {
      launched.push_back(u);
      return true;
    });
    EXPECT_EQ(failure, c.failure) << c.address;
    // The launcher must get the address unchanged, capitals included, and must not be called at
    // all for a rejected one.
    EXPECT_EQ(launched, c.launched ? std::vector<std::string>{c.address} : std::vector<std::string>{})
        << c.address;
  }
  // The third kind of failure: the address passes both checks, but the launcher turns it down.
  EXPECT_EQ(open_web_link("https://example.org", [](const std::string&) { return false; }),
            "could not open https://example.org");
}

}  // namespace
}  // namespace qm::app
