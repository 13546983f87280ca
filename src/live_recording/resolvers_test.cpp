// Stream-address lookups: the parts that read answers, and the requests sent to local fakes of
// the platforms' servers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "foundation/runtime.h"
#include "src/live_recording/resolvers.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/services.h"

namespace {

using namespace brisko::live_recording;
using brisko::live_recording::testing::FakeAnswer;
using brisko::live_recording::testing::FakeHttpServer;
using brisko::live_recording::testing::SeenRequest;
using nlohmann::json;

// Runs a coroutine to its end from the plain test thread. co_spawn puts it on the runtime's io,
// and get() blocks until it has finished, handing back its value or rethrowing the exception it
// ended with. The runtime is started before the spawn on each call, so a test needs no setup of
// its own and may call this several times.
template <class T>
T run(brisko::runtime::awaitable<T> task) {
  brisko::runtime::start(2);
  return boost::asio::co_spawn(brisko::runtime::io(), std::move(task), boost::asio::use_future)
      .get();
}

// Folds a result into one string so that a table row needs a single comparison. An unexpected
// success shows as "(ok)", which equals none of the expected error texts.
std::string error_of(const brisko::Result<std::vector<std::string>>& r) {
  return r ? "(ok)" : r.error();
}

// Each address goes through both extractors whatever its host, so the rows show how differently
// they read one path. The Bilibili one takes the whole path without its outer slashes, the
// Kuaishou one only the segment after "/u/".
TEST(LiveRoomIds, AreTakenFromThePath) {
  struct Case {
    const char* url;
    const char* bilibili;
    const char* kuaishou;
  };
  // The query is dropped before the path is read: "/123/abc?x=1" gives "123/abc" for Bilibili, and
  // "/u/abc/def?q=1" gives "abc" for Kuaishou. For "/u/" with nothing behind it the Kuaishou text
  // is empty, not the message about a missing room number.
  const Case cases[] = {
      {"https://live.bilibili.com/123/", "123", "无法从URL中提取房间号"},
      {"https://live.bilibili.com/123/abc?x=1", "123/abc", "无法从URL中提取房间号"},
      {"https://live.bilibili.com/", "无法从URL中提取房间号", "无法从URL中提取房间号"},
      {"https://live.kuaishou.com/u/abc/def?q=1", "u/abc/def", "abc"},
      {"https://live.kuaishou.com/u/", "u", ""},
      {"https://live.kuaishou.com/profile/abc", "profile/abc", "无法从URL中提取房间号"},
  };
  for (const auto& c : cases) {
    auto b = extract_room_id(c.url);
    // A value and an error share one column of the table, so a row states only the text that comes
    // out.
    EXPECT_EQ(b ? *b : b.error(), c.bilibili) << c.url;
    auto k = extract_kuaishou_room_id(c.url);
    EXPECT_EQ(k ? *k : k.error(), c.kuaishou) << c.url;
  }
  // Only the prefix is compared, which leaves the detail after it open.
  EXPECT_TRUE(extract_room_id("::not a url").error().starts_with("URL解析失败: "));
}

// Letter case in the host does not matter, but a subdomain does. An unknown host is still a
// success with an empty platform, and its host is kept for the caller to name; only an address
// without a host is an error.
TEST(LiveRoomIds, ThePlatformIsChosenByTheExactHost) {
  EXPECT_EQ(choose_platform("https://LIVE.bilibili.com/1")->platform, Platform::Bilibili);
  EXPECT_EQ(choose_platform("https://live.kuaishou.com/u/a")->platform, Platform::Kuaishou);
  auto other = choose_platform("https://m.live.bilibili.com/1");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->platform);
  EXPECT_EQ(other->host, "m.live.bilibili.com");
  EXPECT_EQ(choose_platform("file:/etc/passwd").error(), "无法获取域名");
}

// The check made before a task is stored or started: only addresses a lookup could ever answer.
TEST(LiveRoomIds, AnAddressIsCheckedWithoutTheNetwork) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  // An unknown platform is an error here, although choose_platform succeeds on such a host. The
  // room id is checked as well, so a Kuaishou address without "/u/" is turned down even though its
  // host is known.
  const Case cases[] = {
      {"https://live.bilibili.com/4242", nullptr},
      {"https://live.kuaishou.com/u/abc", nullptr},
      {"https://www.youtube.com/live/abc", "暂不支持该平台: www.youtube.com"},
      {"https://live.bilibili.com/", "无法从URL中提取房间号"},
      {"https://live.kuaishou.com/profile/abc", "无法从URL中提取房间号"},
      {"file:/etc/passwd", "无法获取域名"},
  };
  for (const auto& c : cases) {
    auto checked = check_room_address(c.url);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted address.
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      // This has to be an ASSERT: the next line reads error(), which is there only when the check
      // failed.
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), c.error) << c.url;
    }
  }
  EXPECT_TRUE(check_room_address("::not a url").error().starts_with("URL解析失败: "));
}

// Builds an answer in the nesting the Bilibili reader walks: data, playurl_info, playurl, stream.
// The code sits at the top level beside data, so a test can combine any code with any list of
// streams.
json bilibili(int code, json streams) {
  return {{"code", code}, {"data", {{"playurl_info", {{"playurl", {{"stream", streams}}}}}}}};
}

TEST(LiveBilibili, OnlyTsFormatsGiveAddressesInDocumentOrder) {
  // Two gaps are allowed in this list: the codec with "/b.m3u8" has no url_info and the last
  // stream has no format. Both add no address and do not fail the answer.
  json streams = json::array({
      {{"format",
        json::array({
            {{"format_name", "flv"},
             {"codec", json::array({{{"base_url", "/f"},
                                     {"url_info",
                                      json::array({{{"host", "https://h"}, {"extra", "?1"}}})}}})}},
            {{"format_name", "ts"},
             {"codec", json::array({
                           {{"base_url", "/a.m3u8"},
                            {"url_info", json::array({{{"host", "https://h1"}, {"extra", "?x"}},
                                                      {{"host", "https://h2"}, {"extra", ""}}})}},
                           {{"base_url", "/b.m3u8"}},
                       })}},
            {{"format_name", "TS"},
             {"codec", json::array({{{"base_url", "/c"},
                                     {"url_info",
                                      json::array({{{"host", "https://h"}, {"extra", ""}}})}}})}},
        })}},
      json::object(),
  });
  auto urls = bilibili_urls_from_answer(bilibili(0, streams).dump());
  ASSERT_TRUE(urls) << urls.error();
  // One codec with two hosts gives two addresses, in the order of its url_info. An empty extra
  // leaves nothing behind the path.
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://h1/a.m3u8?x", "https://h2/a.m3u8"}));
}

TEST(LiveBilibili, AnswersThatAreNotAListGiveTheirTexts) {
  struct Case {
    json answer;
    const char* text;
  };
  // The rows go one level deeper each time, so the first missing level decides the text. The first
  // row has an empty stream list too, yet the code is what gets reported: it is looked at before
  // the data.
  const Case cases[] = {
      {bilibili(-352, json::array()), "API返回错误: code=-352"},
      {{{"code", 0}, {"data", nullptr}}, "API返回数据为空"},
      {{{"code", 0}, {"data", json::object()}}, "playurl_info为空"},
      {{{"code", 0}, {"data", {{"playurl_info", json::object()}}}}, "playurl为空"},
      {{{"code", 0}, {"data", {{"playurl_info", {{"playurl", json::object()}}}}}}, "stream为空"},
      {bilibili(0, json::array()), "未找到可用的直播流地址（可能未开播）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(bilibili_urls_from_answer(c.answer.dump())), c.text) << c.answer;
  // A format without format_name fails the whole answer, unlike a stream without format, which is
  // skipped. The error must name the missing key, so that a changed answer can be traced to its
  // field.
  auto bad = bilibili_urls_from_answer(
      bilibili(0, json::array({{{"format", json::array({{{"codec", json::array()}}})}}})).dump());
  EXPECT_TRUE(error_of(bad).starts_with("解析响应失败: ")) << error_of(bad);
  EXPECT_NE(error_of(bad).find("format_name"), std::string::npos) << error_of(bad);
}

// Wraps a value as the representation of the first playUrls entry of the first playList entry. It
// takes any JSON value, so the tests for good lists and for broken ones such as null share it.
json kuaishou(json representation) {
  return {{"liveroom",
           {{"playList",
             json::array(
                 {{{"liveStream",
                    {{"playUrls", json::array({{{"adaptationSet",
                                                 {{"representation", representation}}}}})}}}}})}}}};
}

// Of the bitrates 200, 400, 400 and 100 the highest is 400, and both addresses that carry it are
// returned in document order. A lower bitrate is dropped, not put behind them as a fallback.
TEST(LiveKuaishou, TheHighestBitrateWinsAndTiesAreKept) {
  auto two = kuaishou(json::array({{{"bitrate", 200}, {"url", "https://a"}},
                                   {{"bitrate", 400}, {"url", "https://b"}},
                                   {{"bitrate", 400}, {"url", "https://c"}},
                                   {{"bitrate", 100}, {"url", "https://d"}}}));
  EXPECT_EQ(*kuaishou_urls_from_state(two), (std::vector<std::string>{"https://b", "https://c"}));
  auto no_bitrate =
      kuaishou(json::array({{{"url", "https://a"}}, {{"bitrate", "9"}, {"url", "https://b"}}}));
  EXPECT_EQ(*kuaishou_urls_from_state(no_bitrate),
            (std::vector<std::string>{"https://a", "https://b"}));
  // An entry without url fails the whole list, even though its bitrate of 1 would have lost to 400
  // anyway.
  auto no_url = kuaishou(json::array({{{"bitrate", 400}, {"url", "https://a"}}, {{"bitrate", 1}}}));
  EXPECT_EQ(error_of(kuaishou_urls_from_state(no_url)), "未找到 url 字段");
}

TEST(LiveKuaishou, EveryMissingStepHasItsText) {
  struct Case {
    json state;
    const char* text;
  };
  // The rows walk the state from the outside in, and each stops at the first step that does not
  // fit. Null, an empty array, an empty object and a plain number get texts of their own: playUrls
  // set to null means the streamer is offline, while 5 is an unsupported format.
  const Case cases[] = {
      {json::object(), "未找到 liveroom 字段"},
      {{{"liveroom", json::object()}}, "未找到 playList 字段"},
      {{{"liveroom", {{"playList", 3}}}}, "playList 格式不支持（可能未开播）"},
      {{{"liveroom", {{"playList", json::object()}}}}, "playList 对象为空"},
      {{{"liveroom", {{"playList", {{"a", 1}}}}}}, "playList 格式不支持"},
      {{{"liveroom", {{"playList", json::array()}}}}, "播放列表为空（可能未开播）"},
      {{{"liveroom", {{"playList", json::array({1})}}}}, "未找到 liveStream 字段（可能未开播）"},
      {{{"liveroom", {{"playList", json::array({{{"liveStream", json::object()}}})}}}},
       "未找到 playUrls 字段（可能未开播）"},
      {{{"liveroom", {{"playList", json::array({{{"liveStream", {{"playUrls", nullptr}}}}})}}}},
       "主播未开播"},
      {{{"liveroom",
         {{"playList", json::array({{{"liveStream", {{"playUrls", json::array()}}}}})}}}},
       "播放地址列表为空（可能未开播）"},
      {{{"liveroom",
         {{"playList", json::array({{{"liveStream", {{"playUrls", json::object()}}}}})}}}},
       "playUrls 对象为空"},
      {{{"liveroom", {{"playList", json::array({{{"liveStream", {{"playUrls", 5}}}}})}}}},
       "playUrls 格式不支持"},
      {{{"liveroom",
         {{"playList",
           json::array({{{"liveStream", {{"playUrls", json::array({json::object()})}}}}})}}}},
       "未找到 adaptationSet 字段"},
      {kuaishou(nullptr), "representation 不是数组格式"},
      {kuaishou(json::array()), "未找到可用的直播流（可能未开播）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(kuaishou_urls_from_state(c.state)), c.text) << c.state;
}

TEST(LiveKuaishou, ThePageStateIsFoundByEachOfItsForms) {
  struct Case {
    std::string page;
    bool found;
  };
  // What follows the object decides whether it is found: a semicolon before the closing tag, more
  // script directly behind the brace, or a line break. An object followed only by the closing tag
  // is not found, and neither is one assigned to another name.
  const Case cases[] = {
      {"<script>window.__INITIAL_STATE__={\"a\":1};</script>", true},
      {"<script type=\"x\">window.__INITIAL_STATE__ = {\"a\":undefined, \"b\": "
       "undefined};</script>",
       true},
      {"<script>window.__INITIAL_STATE__={\"a\":1}window.other=1</script>", true},
      {"<script>var s;window.__INITIAL_STATE__ = {\"a\":1}\nfoo()</script>", true},
      {"<script>window.__INITIAL_STATE__={\"a\":1}</script>", false},
      {"<script>other={\"a\":1};</script>", false},
  };
  for (const auto& c : cases) {
    auto state = parse_initial_state(c.page);
    EXPECT_EQ(static_cast<bool>(state), c.found) << c.page << (state ? "" : state.error());
    if (state) {
      // The word undefined is legal in a script but not in JSON, so such a page can be parsed only
      // after it has been turned into null.
      EXPECT_EQ((*state)["a"],
                c.page.find("undefined") != std::string::npos ? json(nullptr) : json(1));
    }
  }
  EXPECT_EQ(parse_initial_state("<p>nothing</p>").error(), "未找到 window.__INITIAL_STATE__");
}

// The lookups against local fakes of the platforms, through the settings file.
class LiveLookup : public ::testing::Test {
 protected:
  // The lookups read their settings from below XDG_CONFIG_HOME, so it is pointed at the temporary
  // folder before a test body runs. The user's own settings then play no part in the result.
  void SetUp() override {
    old_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  // Puts the variable back for the tests that follow in the same process. Unset and empty are both
  // remembered as an empty string, and both come back as unset.
  void TearDown() override {
    if (old_config_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
    }
  }
  // Sends both platforms to the one fake server by writing the settings file. Call it before
  // lookup. The stream is a temporary that closes at the end of the statement, so the file is
  // complete on return.
  void point_at(const FakeHttpServer& server) {
    std::filesystem::create_directories(dir_ / "brisko-ravo");
    std::ofstream(dir_ / "brisko-ravo" / "live_recording.json")
        << json{{"bilibiliApiBase", server.base()}, {"kuaishouBase", server.base()}}.dump();
  }
  // Runs one lookup and expects the call itself to succeed, because a platform's refusal arrives
  // as a code and message inside the result. If the call does fail, the test is marked failed and
  // goes on with an empty result instead of reading a missing value.
  LiveStreamUrlsResult lookup(const std::string& url,
                              std::optional<std::string> cookie = std::nullopt) {
    auto r = run(get_live_stream_urls(url, cookie, std::nullopt));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : LiveStreamUrlsResult{};
  }
  brisko::testing::TempDir dir_;
  std::string old_config_;
};

TEST_F(LiveLookup, BilibiliAsksThePlayInfoApiWithAnEncodedRoomId) {
  FakeHttpServer server([](const SeenRequest&) {
    json streams = json::array(
        {{{"format",
           json::array({{{"format_name", "ts"},
                         {"codec",
                          json::array({{{"base_url", "/s.m3u8"},
                                        {"url_info", json::array({{{"host", "https://cdn"},
                                                                   {"extra", "?k=1"}}})}}})}}})}}});
    return FakeAnswer{200, "application/json", bilibili(0, streams).dump()};
  });
  point_at(server);
  // The path holds a slash, an ampersand and an equals sign, characters with a meaning of their
  // own in an address.
  auto r = lookup("https://live.bilibili.com/123/abc&x=1");
  EXPECT_EQ(r.code, 0) << r.message.value_or("");
  EXPECT_EQ(r.live_urls, (std::vector<std::string>{"https://cdn/s.m3u8?k=1"}));
  // The count is an ASSERT because the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  // The room id "123/abc&x=1" must arrive as "123%2Fabc%26x%3D1", one single value of room_id.
  EXPECT_EQ(req.target,
            "/xlive/web-room/v2/index/"
            "getRoomPlayInfo?room_id=123%2Fabc%26x%3D1&protocol=0,1&format=0,1,2&codec=0,1&ptype=8")
      << "a room address cannot add parameters of its own";
  EXPECT_EQ(req.headers.at("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  // Without a cookie the header is left out altogether, not sent empty.
  EXPECT_EQ(req.headers.count("cookie"), 0u);
}

TEST_F(LiveLookup, KuaishouSendsTheCookieAndReadsThePage) {
  // The fake answers by call number, so the five lookups below must stay in this order and make
  // one request each; an extra request would shift all later answers. The counter is declared
  // before the server and so outlives the handler that refers to it.
  int calls = 0;
  FakeHttpServer server([&calls](const SeenRequest&) {
    ++calls;
    // The page comes with status 404 and still has to give a live stream: here the state in the
    // page counts, not the status.
    if (calls == 1) {
      json state = kuaishou(json::array({{{"bitrate", 1}, {"url", "https://k/1.flv"}}}));
      return FakeAnswer{404, "text/html; charset=utf-8",
                        "<html><script>window.__INITIAL_STATE__=" + state.dump() + ";</script>"};
    }
    // Two answers mean "too many requests": status 501, whose own body "slow down" is not passed
    // on, and a page of status 200 that holds the platform's text. Both lead to the same message.
    if (calls == 2) return FakeAnswer{501, "text/html", "slow down"};
    if (calls == 3) return FakeAnswer{200, "text/html", "<p>请求过快，请稍后重试</p>"};
    // A well-formed page whose only address is a local file. It passes the state reader and has to
    // be turned down afterwards.
    if (calls == 4) {
      json state = kuaishou(json::array({{{"bitrate", 1}, {"url", "file:///etc/passwd"}}}));
      return FakeAnswer{200, "text/html",
                        "<script>window.__INITIAL_STATE__=" + state.dump() + ";</script>"};
    }
    json offline = {
        {"liveroom", {{"playList", json::array({{{"liveStream", {{"playUrls", nullptr}}}}})}}}};
    return FakeAnswer{200, "text/html",
                      "<script>window.__INITIAL_STATE__=" + offline.dump() + ";</script>"};
  });
  point_at(server);
  auto live = lookup("https://live.kuaishou.com/u/room9?from=x", "did=abc; token=zzz");
  EXPECT_EQ(live.code, 0) << live.message.value_or("");
  EXPECT_EQ(live.live_urls, (std::vector<std::string>{"https://k/1.flv"}));
  // The request goes to the local fake but names the platform's host, and the query "from=x" of
  // the room address is not sent along.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/u/room9");
  EXPECT_EQ(req.headers.at("host"), "live.kuaishou.com");
  EXPECT_EQ(req.headers.at("cookie"), "did=abc; token=zzz");

  auto busy = lookup("https://live.kuaishou.com/u/room9");
  EXPECT_EQ(busy.code, 1004);
  EXPECT_EQ(busy.message, "请求过快，请稍后重试");
  EXPECT_EQ(lookup("https://live.kuaishou.com/u/room9").message, "请求过快，请稍后重试");
  auto not_web = lookup("https://live.kuaishou.com/u/room9");
  EXPECT_EQ(not_web.code, 1004) << "only http and https stream addresses are taken";
  EXPECT_FALSE(not_web.live_urls);
  // Offline has its own code, 1001, so a caller can tell it from the failed lookups above, which
  // give 1004.
  auto offline = lookup("https://live.kuaishou.com/u/room9");
  EXPECT_EQ(offline.code, 1001);
  EXPECT_EQ(offline.message, "主播未开播");
  EXPECT_FALSE(offline.live_urls);
}

// A room whose server refuses the connection on a port whose number holds "501" is a failed
// request, not the platform's rate limit.
TEST_F(LiveLookup, ARefusedConnectionIsAFailedRequestWhateverItsPort) {
  // A bound socket that does not listen: connections to its port are refused.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int port = 0;
  // Each candidate holds "501", as 45013 does after its first digit. They are tried in turn on the
  // same socket, since another process may already hold one of them.
  for (int candidate : {45013, 45010, 45011, 45012, 45014, 15010, 15011, 25010, 35010, 50100}) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(candidate));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      port = candidate;
      break;
    }
  }
  ASSERT_NE(port, 0) << "no free port with 501 in its number";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::filesystem::create_directories(dir_ / "brisko-ravo");
  // The file is written here by hand because point_at takes a running fake server, and this
  // address must have none.
  std::ofstream(dir_ / "brisko-ravo" / "live_recording.json")
      << json{{"bilibiliApiBase", base}, {"kuaishouBase", base}}.dump();
  for (const char* room : {"https://live.kuaishou.com/u/room9", "https://live.bilibili.com/5"}) {
    auto r = lookup(room);
    // The message is dereferenced below, so its absence has to end the test here.
    ASSERT_TRUE(r.message) << room;
    EXPECT_TRUE(r.message->starts_with("请求失败: ")) << room << ": " << *r.message;
    // This makes the port part of the message, so the text holds "501" just as a rate-limit status
    // would. Telling the two apart by searching the text for that number would fail the prefix
    // check above.
    EXPECT_NE(r.message->find(std::to_string(port)), std::string::npos)
        << "the failure names where it went: " << *r.message;
  }
  // The socket stays bound until both lookups are done; closed earlier, its port could be taken by
  // another program that does answer.
  close(fd);
}

TEST_F(LiveLookup, UnsupportedHostsAndUnparsableAddresses) {
  auto other = lookup("https://www.example.com/123");
  EXPECT_EQ(other.code, 1002);
  EXPECT_EQ(other.message, "暂不支持该平台: www.example.com");
  // Calls the resolver directly, since lookup expects success. An unknown host is a result with
  // code 1002, but an address that cannot be parsed fails the call itself.
  auto bad = run(get_live_stream_urls("no url at all", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("URL解析失败: ")) << bad.error();
}

// The fake holds its answer for 30 seconds, and the lookup has to end by itself between 19 and 26.
// A client that waited for the answer would break the upper bound, one that gave up at once the
// lower. The test therefore takes about as long as the limit.
TEST_F(LiveLookup, APlatformThatNeverAnswersIsGivenUpAfterItsTimeLimit) {
  FakeHttpServer server([](const SeenRequest&) {
    return FakeAnswer{200, "application/json", "{}", std::chrono::milliseconds(30000)};
  });
  point_at(server);
  // The steady clock is not moved by changes of the system time, which could otherwise spoil the
  // measured wait.
  auto start = std::chrono::steady_clock::now();
  auto r = lookup("https://live.bilibili.com/5");
  auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.code, 1004);
  EXPECT_TRUE(r.message.value_or("").starts_with("请求失败: ")) << r.message.value_or("");
  EXPECT_GE(waited, 19.0);
  EXPECT_LT(waited, 26.0);
}

}  // namespace
