/*
 * Checks the command router end to end: commands of several shapes are registered in a table,
 * called by name with JSON arguments, and their replies compared with exact texts. The Router
 * fixture builds a new table and state store for each test, while the app handle and the runtime
 * outlive them. Table-driven cases go through run(), which hands back the reply as a value. The
 * tests about threads, order and ownership call route_command or route_or_reject directly and
 * collect the answers through a Responder callback. The last test works on Responder alone,
 * without the fixture.
 */
#include "foundation/ipc/router.h"

#include "foundation/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace brisko::ipc;
using brisko::Result;
using nlohmann::json;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// Managed state for refresh_screens. The counter is atomic because two calls may increment it at
// the same time from different runtime threads.
struct Screens {
  std::atomic<int> refreshes{0};
};

// SetUp() does not pass this type to states.manage(), so a command that asks for it gets the
// "state not managed" answer.
struct Unregistered {};

// A result with optional fields; the cases expect an empty one to be written as null, not left
// out.
struct Echo {
  std::string room;
  std::optional<std::string> cookie;
  std::optional<std::string> proxy;
};

}  // namespace

// The specialization has to stand in brisko's own namespace, so the unnamed namespace is closed
// before it and reopened after. It must also come before the add_sync call that returns an Echo.
template <>
struct brisko::json::Record<Echo> {
  static constexpr auto fields = std::make_tuple(
      field("room", &Echo::room), field("cookie", &Echo::cookie), field("proxy", &Echo::proxy));
};

namespace {

// Returns nothing, which the cases expect to see answered as "null".
void set_selected_screen_id(std::uint32_t) {}

// The sleep makes two concurrent calls overlap. The value of the increment itself is returned, so
// two callers get different numbers even when they finish together.
awaitable<int> refresh_screens(Screens& screens) {
  co_await brisko::runtime::sleep_for(std::chrono::milliseconds(50));
  co_return ++screens.refreshes;
}

// The caller picks the delay, so a test can make a later call finish before an earlier one.
awaitable<std::uint32_t> slow_echo(std::uint32_t value, std::uint32_t delay_ms) {
  co_await brisko::runtime::sleep_for(std::chrono::milliseconds(delay_ms));
  co_return value;
}

class Router : public ::testing::Test {
 protected:
  // gtest calls this once per suite, and RouterTexts inherits it, so a run of both suites calls
  // start() twice in one process.
  static void SetUpTestSuite() { brisko::runtime::start(2); }

  // Runs before each test on a new fixture object, so an entry or state added by one test is not
  // seen by the next.
  void SetUp() override {
    states.manage(std::make_shared<Screens>());
    table.add_sync("set_selected_screen_id", &set_selected_screen_id,
                   Json<std::uint32_t>{"screenId"});
    table.add_sync("start_recording", [] { return brisko::ok(); });
    // Takes five arguments but returns four, so screenId is read and checked without showing in
    // the answer. A json list of plain numbers becomes an array, hence the expected
    // "[-100,0,10,10]".
    table.add_sync(
        "show_recording_area_border",
        [](std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
           std::uint32_t) {
          return json{x, y, width, height};
        },
        Json<std::int32_t>{"x"}, Json<std::int32_t>{"y"}, Json<std::uint32_t>{"width"},
        Json<std::uint32_t>{"height"}, Json<std::uint32_t>{"screenId"});
    // Fails whatever it is given. Its message must reach the reply unchanged, unlike that of a
    // thrown exception, which gets a "command ... failed:" prefix.
    table.add_async(
        "start_area_recording",
        [](std::string, std::uint64_t, std::array<std::uint32_t, 4>) -> awaitable<brisko::Status> {
          co_return brisko::fail("正在切换到grabber库，暂时禁用");
        },
        Json<std::string>{"outputPath"}, Json<std::uint64_t>{"screenId"},
        Json<std::array<std::uint32_t, 4>>{"bounds"});
    table.add_sync(
        "set_click_sound_enabled", [](bool enabled) { return enabled; }, Json<bool>{"enabled"});
    table.add_sync(
        "get_live_stream_urls",
        [](std::string room, std::optional<std::string> cookie, std::optional<std::string> proxy) {
          return Echo{std::move(room), std::move(cookie), std::move(proxy)};
        },
        Json<std::string>{"roomUrl"}, OptionalJson<std::string>{"cookie"},
        OptionalJson<std::string>{"proxy"});
    // State<> takes its value from the store and not from the call's JSON; refresh_screens is
    // called with "{}".
    table.add_async("refresh_screens", &refresh_screens, State<Screens>{"screenManager"});
    table.add_async("slow_echo", &slow_echo, Json<std::uint32_t>{"value"},
                    Json<std::uint32_t>{"delayMs"});
    table.add_async(
        "open_editor", [](std::string) -> awaitable<void> { co_return; },
        Json<std::string>{"videoPath"});
    // The case for this command passes neither state nor path and expects the error about the
    // state, which fixes the order: parameters are resolved from left to right.
    table.add_sync(
        "needs_state", [](Unregistered&, std::string) {}, State<Unregistered>{"state"},
        Json<std::string>{"path"});
    table.add_sync("throws_sync", []() -> int { throw std::runtime_error("boom"); });
    // The sleep comes first so that the exception is thrown after the coroutine has been suspended
    // and resumed, not during its first step.
    table.add_async("throws_async", []() -> awaitable<int> {
      co_await brisko::runtime::sleep_for(std::chrono::milliseconds(1));
      throw std::runtime_error("late boom");
    });
    // Compares addresses, so a command handed a copy of the handle would answer "?".
    table.add_sync(
        "with_app",
        [](AppHandle& handle, std::string s) {
          return &handle == app.get() ? s : std::string("?");
        },
        App{}, Json<std::string>{"s"});
  }

  // Returns the finished reply for async commands too, so the calling thread waits here. Malformed
  // args make json::parse throw before the router is reached.
  Reply run(std::string_view name, const std::string& args = "{}") {
    return call(table, states, app, name, json::parse(args));
  }

  CommandTable table;
  StateStore states;
  // Static, so one handle serves every test; with_app compares against its address.
  static inline std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
};

// One call and its outcome. The text is compared in full, for a successful answer as well as for
// an error.
struct RouteCase {
  const char* command;
  const char* args;
  bool ok;
  std::string text;
};

// gtest finds this by argument-dependent lookup, so it must stay in RouteCase's namespace. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.command << " " << c.args;
}

class RouterTexts : public Router, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouterTexts, AnswerWithTheExactText) {
  const RouteCase& c = GetParam();
  Reply r = run(c.command, c.args);
  // The reply text is added to the message because a wrong ok flag says nothing about the cause.
  EXPECT_EQ(r.ok, c.ok) << r.text;
  EXPECT_EQ(r.text, c.text);
}

// Names must match byte for byte: a capital letter or a trailing blank makes them unknown. The u32
// cases sit on both sides of the range 0 to 4294967295, with -1 just below and 4294967296 just
// above. Unknown keys such as "other" are ignored, and a null optional reads the same as an absent
// one, while an optional of the wrong type is still an error.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTexts,
    ::testing::Values(
        RouteCase{"Start_recording", "{}", false, "Command Start_recording not found"},
        RouteCase{"start_recording ", "{}", false, "Command start_recording  not found"},
        RouteCase{"", "{}", false, "Command  not found"},
        RouteCase{"start_recording", "{}", true, "null"},
        RouteCase{"open_editor", "{}", false,
                  "invalid args `videoPath` for command `open_editor`: command open_editor missing "
                  "required key "
                  "videoPath"},
        RouteCase{"set_selected_screen_id", R"({"screenId":-1})", false,
                  "invalid args `screenId` for command `set_selected_screen_id`: invalid value: "
                  "integer `-1`, "
                  "expected u32"},
        RouteCase{
            "set_selected_screen_id", R"({"screenId":4294967296})", false,
            "invalid args `screenId` for command `set_selected_screen_id`: invalid value: integer "
            "`4294967296`, expected u32"},
        RouteCase{"set_selected_screen_id", R"({"screenId":1.5})", false,
                  "invalid args `screenId` for command `set_selected_screen_id`: invalid type: "
                  "floating point "
                  "`1.5`, expected u32"},
        RouteCase{"set_selected_screen_id", R"({"screenId":"0"})", false,
                  "invalid args `screenId` for command `set_selected_screen_id`: invalid type: "
                  "string \"0\", "
                  "expected u32"},
        RouteCase{"set_selected_screen_id", R"({"screenId":0})", true, "null"},
        RouteCase{"show_recording_area_border",
                  R"({"x":-100,"y":0,"width":10,"height":10,"screenId":0})", true,
                  "[-100,0,10,10]"},
        RouteCase{"show_recording_area_border",
                  R"({"x":0,"y":0,"width":-100,"height":10,"screenId":0})", false,
                  "invalid args `width` for command `show_recording_area_border`: invalid value: "
                  "integer `-100`, "
                  "expected u32"},
        RouteCase{"start_area_recording",
                  R"({"outputPath":"/tmp/a.mp4","screenId":1,"bounds":[0,0,10]})", false,
                  "invalid args `bounds` for command `start_area_recording`: invalid length 3, "
                  "expected an array "
                  "of length 4"},
        RouteCase{"start_area_recording",
                  R"({"outputPath":"/tmp/a.mp4","screenId":1,"bounds":[0,0,10,10]})", false,
                  "正在切换到grabber库，暂时禁用"},
        RouteCase{"start_area_recording", R"({"outputPath":"/tmp/a.mp4","screenId":1})", false,
                  "invalid args `bounds` for command `start_area_recording`: command "
                  "start_area_recording missing "
                  "required key bounds"},
        RouteCase{"set_click_sound_enabled", R"({"enabled":1})", false,
                  "invalid args `enabled` for command `set_click_sound_enabled`: invalid type: "
                  "integer `1`, "
                  "expected a boolean"},
        RouteCase{"set_click_sound_enabled", R"({"enabled":true,"other":[1,{"x":null}]})", true,
                  "true"},
        RouteCase{"get_live_stream_urls", R"({"roomUrl":"r"})", true,
                  R"({"room":"r","cookie":null,"proxy":null})"},
        RouteCase{"get_live_stream_urls", R"({"roomUrl":"r","cookie":null,"proxy":"p"})", true,
                  R"({"room":"r","cookie":null,"proxy":"p"})"},
        RouteCase{"get_live_stream_urls", R"({"roomUrl":"r","cookie":5})", false,
                  "invalid args `cookie` for command `get_live_stream_urls`: invalid type: integer "
                  "`5`, expected a "
                  "string"},
        RouteCase{"needs_state", R"({})", false,
                  "state not managed for field `state` on command `needs_state`. You must call "
                  "`.manage()` before "
                  "using this command"},
        RouteCase{"throws_sync", "{}", false, "command throws_sync failed: boom"},
        RouteCase{"throws_async", "{}", false, "command throws_async failed: late boom"},
        RouteCase{"with_app", R"({"s":"x"})", true, R"("x")"}));

// A body of raw bytes has no keys, so the error must name the key that was wanted and say why it
// could not be looked up.
TEST_F(Router, BytesPayloadNamesTheKey) {
  Reply r = call(table, states, app, "open_editor", std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(r.text,
            "invalid args `videoPath` for command `open_editor`: command open_editor expected a "
            "value for key "
            "videoPath but the IPC call used a bytes payload");
}

TEST_F(Router, UnknownNameIsLeftWithTheCaller) {
  int replies = 0;
  // The callback counts answers, so both a missing and a doubled one would show.
  Invocation inv{"nope", json::object(), Responder([&](Reply) { ++replies; })};
  // std::move only casts. When the name is unknown, route_command must leave the invocation
  // untouched, as the lines below go on using inv and its responder.
  EXPECT_FALSE(route_command(table, std::move(inv), states, app));
  EXPECT_FALSE(inv.responder.answered());
  inv.responder.error(command_not_found(inv.command));
  EXPECT_EQ(replies, 1);
}

// The counterpart of the test above: here the router itself answers an unknown name, exactly once.
TEST_F(Router, RouteOrRejectAnswersUnknownNames) {
  std::vector<Reply> got;
  route_or_reject(
      table,
      Invocation{"start_recording ", json::object(), Responder([&](Reply r) { got.push_back(r); })},
      states, app);
  // Must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Command start_recording  not found");
}

// Collects the replies of invocations answered on other threads.
struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<Reply, std::thread::id>> got;

  // The callback holds a pointer to this object, so a Replies must outlive the invocations it gave
  // responders to. The thread id is taken inside the callback and so names the thread that
  // answered.
  Responder responder() {
    return Responder([this](Reply r) {
      std::lock_guard lock(mutex);
      got.emplace_back(std::move(r), std::this_thread::get_id());
      cv.notify_all();
    });
  }
  // Waits for at least count replies. The predicate is tested under the lock, so replies that came
  // before the call count too, and the time limit turns a lost reply into a failure instead of a
  // hang.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return got.size() >= count; });
  }
};

TEST_F(Router, AsyncArgumentErrorIsAnsweredOnceFromItsTask) {
  Replies replies;
  // True means that the command was found, not that it succeeded; the missing videoPath is
  // reported later through the responder.
  EXPECT_TRUE(route_command(table, Invocation{"open_editor", json::object(), replies.responder()},
                            states, app));
  ASSERT_TRUE(replies.wait_for(1));
  // Leaves time for a wrong second answer to arrive. The mutex is taken only afterwards, because
  // the callback needs it to record a reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(replies.mutex);
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_FALSE(replies.got[0].first.ok);
  EXPECT_NE(replies.got[0].second, std::this_thread::get_id());
}

TEST_F(Router, SyncCommandRunsOnTheCallingThread) {
  Replies replies;
  EXPECT_TRUE(route_command(
      table, Invocation{"start_recording", json::object(), replies.responder()}, states, app));
  // There is no wait_for here on purpose: the reply has to be there already when route_command
  // returns.
  std::lock_guard lock(replies.mutex);
  ASSERT_EQ(replies.got.size(), 1u) << "answered before route_command returned";
  EXPECT_EQ(replies.got[0].second, std::this_thread::get_id());
}

// The call with value 1 starts first but sleeps 300 ms, the one with value 2 only 10 ms, so the
// replies must come in the order 2, 1.
TEST_F(Router, TwoInFlightEachGetTheirOwnReply) {
  Replies replies;
  route_command(table,
                Invocation{"slow_echo", json{{"value", 1}, {"delayMs", 300}}, replies.responder()},
                states, app);
  route_command(table,
                Invocation{"slow_echo", json{{"value", 2}, {"delayMs", 10}}, replies.responder()},
                states, app);
  ASSERT_TRUE(replies.wait_for(2));
  std::lock_guard lock(replies.mutex);
  EXPECT_EQ(replies.got[0].first.text, "2") << "the quick one answers first";
  EXPECT_EQ(replies.got[1].first.text, "1");

  // run() blocks its caller, so two threads are needed to have both calls in flight. Which of them
  // gets 1 and which 2 is open, so the test asks only that they differ and that the counter ends
  // at 2.
  Reply a, b;
  std::thread t1([&] { a = run("refresh_screens"); });
  std::thread t2([&] { b = run("refresh_screens"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(states.get<Screens>()->refreshes.load(), 2);
}

TEST_F(Router, TableFindsExactNamesOnly) {
  EXPECT_TRUE(table.contains("slow_echo"));
  // One letter short and one letter too many: neither a prefix nor an extension of a name may
  // match.
  EXPECT_FALSE(table.contains("slow_ech"));
  EXPECT_FALSE(table.contains("slow_echoo"));
  auto names = table.names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const Command* border = table.find("show_recording_area_border");
  ASSERT_NE(border, nullptr);
  EXPECT_EQ(border->kind, CommandKind::Sync);
  // Joins key and type, so that one comparison covers the order, names and types of the
  // parameters.
  std::vector<std::string> described;
  for (const Parameter& p : border->parameters) described.push_back(p.key + ":" + p.type);
  EXPECT_EQ(described, (std::vector<std::string>{"x:int32", "y:int32", "width:uint32",
                                                 "height:uint32", "screenId:uint32"}));
  const Command* area = table.find("start_area_recording");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->kind, CommandKind::Async);
  EXPECT_EQ(area->parameters.at(2).type, "array of 4 uint32");
  // The question mark is how an optional parameter is described.
  EXPECT_EQ(table.find("get_live_stream_urls")->parameters.at(1).type, "text?");
  EXPECT_EQ(table.find("refresh_screens")->parameters.at(0).source, Parameter::Source::State);
  std::size_t before = table.size();
  // The duplicate has another signature and kind, yet the name alone decides that it is refused.
  table.add_sync("slow_echo", [] {});
  EXPECT_EQ(table.size(), before) << "a second entry of a name is refused";
}

// Three scopes for the three ways a responder can end: a second answer is ignored, a drop without
// an answer sends an error, and release() gives up the duty to answer.
TEST(Responder, AnswersOnceAndAnswersWhenDropped) {
  std::vector<Reply> got;
  {
    Responder r([&](Reply reply) { got.push_back(std::move(reply)); });
    r.ok("1");
    r.ok("2");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "1");
  got.clear();
  {
    Responder r([&](Reply reply) { got.push_back(std::move(reply)); });
  }
  ASSERT_EQ(got.size(), 1u) << "a dropped responder still answers";
  EXPECT_FALSE(got[0].ok);
  got.clear();
  {
    Responder r([&](Reply reply) { got.push_back(std::move(reply)); });
    // Neither object may answer on destruction: r has passed its duty on to moved, and moved has
    // released it.
    Responder moved = std::move(r);
    moved.release();
  }
  EXPECT_TRUE(got.empty());
}

}  // namespace
