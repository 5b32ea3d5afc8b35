/*
 * Checks the path from a picture address to its answer: the text is parsed into a kind, id, side
 * and frame time, a core's picture producer is asked for it, and the outcome becomes a status,
 * content type, body and cacheable flag. The first two tests drive the parser and the response
 * mapping through tables, and the third joins them through one request task with a null core and
 * then a stub producer. The last sends twenty requests through the scheme handler and holds them
 * in the producer, so that the threads in use can be counted.
 */
#include "commands/picture_scheme.h"
#include "pictures/picture_request.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "commands/commands.h"
#include "lib/blocking_pool.h"

namespace qm::app {
namespace {

using Kind = PictureAddress::Kind;

// An empty kind in a row means the address must be refused. Refused rows cover an id that starts
// with a digit or holds a dash, a trailing slash, a missing leading slash and a side the kind does
// not take.
TEST(PictureRequest, Addresses) {
  struct Case {
    const char* path;
    std::optional<std::string_view> query;
    std::optional<Kind> kind;
    std::uint64_t t = 0;
  };
  // This is 33 characters, one more than an id may have. The last two checks refuse it whole and
  // accept its first 32.
  const std::string long_id = "a" + std::string(32, 'b');
  const Case cases[] = {
      {"/thumb/a1", std::nullopt, Kind::thumb},
      {"/thumb/a1", "v=3", Kind::thumb},
      {"/thumb/1a", std::nullopt, {}},
      {"/thumb/a-1", std::nullopt, {}},
      {"/thumb/", std::nullopt, {}},
      {"/thumb/a1/", std::nullopt, {}},
      {"/preview/p12xab", std::nullopt, Kind::preview},
      {"/preview/p12x", std::nullopt, {}},
      {"/preview/px1", std::nullopt, {}},
      {"/preview/p12xg1", std::nullopt, {}},
      {"/preview/q12xab", std::nullopt, {}},
      {"/full/i1/preview", std::nullopt, {}},
      {"/full/i1/output", "v=9", Kind::full},
      {"/frame/i1/original", "t=1500", Kind::frame, 1500},
      {"/frame/i1/original", "x=1&t=1500", Kind::frame, 1500},
      {"/frame/i1/original", "t=", {}},
      {"/frame/i1/original", "t=abc&t=5", {}},
      {"/frame/i1/original", "t=1234567890123", {}},
      {"/frame/i1/original", "t=123456789012", Kind::frame, 123456789012},
      {"/frame/i1/original", std::nullopt, {}},
      {"/frame/i1/side", "t=1", {}},
      {"thumb/a1", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"/other/a1", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.query.value_or("-")));
    auto a = parse_picture_address(c.path, c.query);
    // This must stop the test on a mismatch, because the kind is dereferenced below whenever an
    // address was parsed.
    ASSERT_EQ(a.has_value(), c.kind.has_value());
    if (!a) continue;
    EXPECT_EQ(a->kind, *c.kind);
    EXPECT_EQ(a->t, c.t);
  }
  EXPECT_FALSE(parse_picture_address("/thumb/" + long_id, std::nullopt));
  EXPECT_TRUE(parse_picture_address("/thumb/" + long_id.substr(0, 32), std::nullopt));
}

// Only an outcome with bytes is a cacheable 200. An empty optional and a picture with null bytes
// both become the same 404, and the error rows show that the message stays out of the body: the io
// error carries "secret path" but the answer says only "io".
TEST(PictureRequest, Responses) {
  struct Case {
    PictureOutcome outcome;
    int status;
    std::string type, body;
    bool cacheable;
  };
  Case cases[] = {
      {std::optional<Picture>(make_picture("PNG", "image/png")), 200, "image/png", "PNG", true},
      {std::optional<Picture>(), 404, "text/plain", "no picture", false},
      {std::optional<Picture>(Picture{nullptr, "image/png"}), 404, "text/plain", "no picture",
       false},
      {core_error(ErrorCode::not_found, "no item a1"), 404, "text/plain", "no such item", false},
      {core_error(ErrorCode::cancelled, "x"), 503, "text/plain", "cancelled", false},
      {core_error(ErrorCode::access_denied, "x"), 403, "text/plain", "access denied", false},
      {core_error(ErrorCode::io, "secret path"), 500, "text/plain", "io", false},
      {core_error(ErrorCode::engine_failed, "x"), 500, "text/plain", "engine_failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PictureResponse r = picture_response(c.outcome);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, c.body);
    EXPECT_EQ(r.cacheable, c.cacheable);
  }
}

// A null core stands for the time before start-up is done, which is answered with 503 and
// "starting".
TEST(PictureRequest, StartingMalformedAndProducer) {
  EXPECT_EQ(*picture_request_task(nullptr, "/thumb/a1", std::nullopt).body, "starting");
  EXPECT_EQ(picture_request_task(nullptr, "/thumb/a1", std::nullopt).status, 503);
  // The address is judged before the core: with a null core this malformed id still gets "not
  // found", not "starting".
  EXPECT_EQ(*picture_request_task(nullptr, "/thumb/1", std::nullopt).body, "not found");

  CoreHandle core;
  std::vector<PictureAddress> seen;
  // The stub records each parsed address, so the test sees what reaches the producer as well as
  // what comes back.
  core.picture = [&](const PictureAddress& a) -> PictureOutcome {
    seen.push_back(a);
    if (a.id == "zz") return core_error(ErrorCode::not_found, "no item zz");
    return std::optional<Picture>(make_picture("J", "image/jpeg"));
  };
  auto ok = picture_request_task(&core, "/frame/i1/output", "t=9");
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].side, "output");
  EXPECT_EQ(seen[0].t, 9u);
  auto unknown = picture_request_task(&core, "/full/zz/original", std::nullopt);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(*unknown.body, "no such item");
}

// Picture work runs on a few threads whatever the number of requests: every picture thread's
// allocations keep an arena of their own, so a burst of requests must not become a burst of
// threads. Twenty requests held at once are served by at most kPictureThreads threads.
TEST(PictureRequest, PictureWorkRunsOnBoundedThreads) {
  // The pool is declared before the state that is built on it, so it is destroyed after it.
  BlockingPool pool;
  AppState state(pool);
  auto core = std::make_shared<CoreHandle>();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, answered = 0;
  std::set<std::thread::id> threads;
  core->picture = [&](const PictureAddress&) -> PictureOutcome {
    std::unique_lock lk(mu);
    threads.insert(std::this_thread::get_id());
    ++running;
    cv.notify_all();
    // Waiting gives up the mutex, so other picture threads can enter and be counted while this one
    // is held.
    cv.wait(lk, [&] { return open; });
    --running;
    return std::optional<Picture>(make_picture("J", "image/jpeg"));
  };
  state.set_core(core);
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i)
    picture_scheme_handler(state, "/thumb/a" + std::to_string(i), std::nullopt,
                          [&](PictureResponse r) {
                            std::lock_guard lk(mu);
                            EXPECT_EQ(r.status, 200);
                            ++answered;
                            cv.notify_all();
                          });
  std::unique_lock lk(mu);
  // Waits until as many producers are held as can run at once. Opening earlier would let one
  // thread serve several requests in turn, and the count would prove little.
  cv.wait(lk, [&] { return running >= std::min<int>(kRequests, kPictureThreads); });
  open = true;
  cv.notify_all();
  // All twenty answers must be in before the test ends, because the producer and the callbacks use
  // the mutex, condition and counters on this stack frame by reference.
  cv.wait(lk, [&] { return answered == kRequests; });
  EXPECT_LE(threads.size(), static_cast<std::size_t>(kPictureThreads));
  EXPECT_GE(kPictureThreads, 2u);
}

}  // namespace
}  // namespace qm::app
