/*
 * Checks the rules of both sign-in windows without opening one: labels, addresses, callback
 * parsing, the single result per WeChat window, the lock, and the Apple window's size and place.
 * The constants describe one request and are shared by the address, callback and watch tests. For
 * the watch tests, Recorder takes the place of the real window operations and notes what was sent
 * and destroyed, while watch() builds the matching state for a window that has not answered yet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libs/brisko-auth/apple.h"
#include "libs/brisko-auth/sign_in_lock.h"
#include "libs/brisko-auth/url.h"
#include "libs/brisko-auth/wechat.h"

namespace brisko::auth {
namespace {

constexpr const char* kUuid = "123e4567-e89b-12d3-a456-426614174000";
// This is kUuid without its dashes, the form in which the id travels as the state parameter. It
// has to change together with kUuid and with the id inside kAppCallback.
constexpr const char* kState = "123e4567e89b12d3a456426614174000";
constexpr const char* kRedirect = "https://www.brisko.io/wx-login-redirect/web.html";
constexpr const char* kAppCallback =
    "brisko://localhost/sign-in?mode=sign&wechatRequest=123e4567-e89b-12d3-a456-426614174000";

TEST(WechatRequest, LabelAcceptsOnlyShortAsciiIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The length limit is tested on both sides: 64 characters pass, 65 fail, and 63 letters plus a
  // dash make exactly 64. The bytes C3 A9 are one UTF-8 letter outside ASCII.
  const std::vector<Case> cases = {
      {kUuid, true},      {std::string(64, 'a'), true},  {std::string(63, 'Z') + "-", true},
      {"", false},        {std::string(65, 'a'), false}, {"abc_def", false},
      {"abc def", false}, {"abc\xC3\xA9", false},        {"abc/def", false},
  };
  for (const auto& c : cases) {
    auto label = wechat_window_label("screen", c.id);
    EXPECT_EQ(label.has_value(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(*label, "wechat-sign-in-screen-" + c.id);
    } else {
      EXPECT_EQ(label.error(), "无效的微信授权请求");
    }
  }
}

// Modes match exactly, so a capital letter or a trailing space is enough to be refused. App ids
// refuse even the dash that request ids allow.
TEST(WechatRequest, ModesAppIdsAndTitles) {
  for (const char* m : {"sign", "bind", "auth", "add", "delete"}) EXPECT_TRUE(valid_wechat_mode(m));
  for (const char* m : {"Sign", "", "sign ", "login"}) EXPECT_FALSE(valid_wechat_mode(m)) << m;
  EXPECT_TRUE(valid_wechat_app_id("wx1234abcd"));
  for (const char* a : {"", "wx-12", "wx_12", "wx 12", "wx\xC3\xA9"}) {
    EXPECT_FALSE(valid_wechat_app_id(a)) << a;
  }
  EXPECT_EQ(wechat_window_title("sign"), "微信登录");
  EXPECT_EQ(wechat_window_title("bind"), "微信身份认证");
}

// Dashes go wherever they stand, at the ends and doubled ones included, not just at the UUID
// positions.
TEST(WechatRequest, StripDashes) {
  EXPECT_EQ(strip_dashes(kUuid), kState);
  EXPECT_EQ(strip_dashes("--a-b--"), "ab");
  EXPECT_EQ(strip_dashes(""), "");
  EXPECT_EQ(strip_dashes("abc"), "abc");
}

// The whole address is compared, so the order of the pairs is fixed as well as their values. The
// redirect address is encoded as one value, the id loses its dashes ("a-b" becomes "ab"), and the
// fragment stays last and unencoded.
TEST(WechatQrUrl, PairsInOrderFormEncoded) {
  EXPECT_EQ(build_wechat_qr_url("wxAPP1", kRedirect, kUuid, true),
            "https://open.weixin.qq.com/connect/qrconnect?appid=wxAPP1&scope=snsapi_login"
            "&redirect_uri=https%3A%2F%2Fwww.brisko.io%2Fwx-login-redirect%2Fweb.html"
            "&response_type=code&state=123e4567e89b12d3a456426614174000&fast_login=1"
            "#wechat_redirect");
  EXPECT_TRUE(build_wechat_qr_url("wx", kRedirect, "a-b", false)
                  .ends_with("&state=ab&fast_login=0#wechat_redirect"));
  EXPECT_EQ(wechat_redirect_url(false), "https://www.brisko.io/wx-login-redirect/web-dev.html");
}

// The page's own path, "?x=1" and "#top" must not survive into the callback address. Here the id
// keeps its dashes, unlike in the state parameter, and a space in it becomes "+".
TEST(WechatAppCallback, ReplacesPathQueryAndFragment) {
  auto url = build_app_callback_url("brisko://localhost/screen-recorder?x=1#top", "sign", kUuid);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, kAppCallback);
  auto odd = build_app_callback_url("brisko://localhost/", "bind", "a b");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "brisko://localhost/sign-in?mode=bind&wechatRequest=a+b");
  EXPECT_FALSE(build_app_callback_url("not an address", "sign", kUuid));
}

TEST(Url, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // An explicit default port equals an absent one, host case and user info do not matter, and a
  // longer host that merely begins with the other one differs. Text that does not parse has no
  // origin to match, so the answer is false.
  const std::vector<Case> cases = {
      {"https://a.example/x", "https://a.example/y?q#f", true},
      {"https://a.example:443/x", "https://a.example/", true},
      {"https://A.example/x", "https://a.example/", true},
      {"http://a.example/x", "https://a.example/", false},
      {"https://a.example:8443/", "https://a.example/", false},
      {"https://a.example.evil/", "https://a.example/", false},
      {"https://user@a.example/", "https://a.example/", true},
      {"brisko://localhost/sign-in", "brisko://localhost/x", true},
      {"brisko://localhost:1/", "brisko://localhost/", false},
      {"about:blank", "about:srcdoc", true},
      {"about:blank", "https://a.example/", false},
      {"https://127.0.0.1:4433/p", "https://127.0.0.1:4433/q", true},
      {"garbage", "https://a.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// A plain "+" decodes to a space while "%2B" decodes to "+", so "x%2By+z" reads as "x+y z". A
// broken escape such as "%zz" stays as it is.
TEST(Url, FormParseLastValueWinsAndDecodes) {
  auto m = form_parse("state=a&code=x%2By+z&state=b&flag&=v&%zz=1");
  EXPECT_EQ(m["state"], "b");
  EXPECT_EQ(m["code"], "x+y z");
  EXPECT_EQ(m["flag"], "");
  EXPECT_EQ(m["%zz"], "1");
  // "~" is escaped although "*", "-", "." and "_" are not, and a letter outside ASCII is escaped
  // byte by byte.
  EXPECT_EQ(form_encode("a b*-._~/:é"), "a+b*-._%7E%2F%3A%C3%A9");
}

// Flattens the variant into text so that a table can compare it. The last line throws if the
// callback holds a kind other than the three named here.
std::string describe(const WechatCallback& c) {
  if (std::holds_alternative<NoCallback>(c)) return "none";
  if (auto* code = std::get_if<CallbackCode>(&c)) return "code:" + code->code;
  return "error:" + std::get<CallbackError>(c).text;
}

// An address counts as the web callback only when scheme, host, port and path all match; otherwise
// it is "none" and ordinary browsing goes on. After that the state must equal the dashless id,
// case included, and when it is repeated the last one decides. A missing code still counts as a
// callback, with an empty code. On the application's own origin there is no "none": either path
// and wechatRequest, with the dashed id, both fit, or the address is an error.
TEST(WechatCallbackParse, RecognisesOnlyExactOriginPathAndState) {
  const std::string r = std::string(kRedirect);
  const std::string st = kState;
  struct Case {
    std::string navigated;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://open.weixin.qq.com/connect/qrconnect?appid=wx", "none"},
      {r + "?code=CODE1&state=" + st, "code:CODE1"},
      {"https://www.brisko.io:443/wx-login-redirect/web.html?state=" + st + "&code=C", "code:C"},
      {r + "?state=" + st, "code:"},
      {r + "?code=C&state=" + std::string(kUuid), "error:微信授权回调校验失败，请重试"},
      {r + "?code=C&state=123E4567E89B12D3A456426614174000", "error:微信授权回调校验失败，请重试"},
      {r + "?code=C", "error:微信授权回调校验失败，请重试"},
      {r + "?state=" + st + "&code=C&state=wrong", "error:微信授权回调校验失败，请重试"},
      {r + "?state=wrong&code=C&state=" + st, "code:C"},
      {"https://www.brisko.io/wx-login-redirect/web-dev.html?code=C&state=" + st, "none"},
      {"https://www.brisko.io/wx-login-redirect/web.html/x?code=C&state=" + st, "none"},
      {"http://www.brisko.io/wx-login-redirect/web.html?code=C&state=" + st, "none"},
      {"https://www.brisko.io:8443/wx-login-redirect/web.html?code=C&state=" + st, "none"},
      {"https://evil.example/wx-login-redirect/web.html?code=C&state=" + st, "none"},
      {std::string(kAppCallback) + "&code=APP", "code:APP"},
      {std::string(kAppCallback), "code:"},
      {"brisko://localhost/sign-in?mode=sign&wechatRequest=" + st + "&code=X",
       "error:微信授权回调地址异常，请重试"},
      {"brisko://localhost/screen-recorder?wechatRequest=" + std::string(kUuid),
       "error:微信授权回调地址异常，请重试"},
      {"brisko://localhost/sign-in?code=X", "error:微信授权回调地址异常，请重试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_wechat_callback(c.navigated, kRedirect, kAppCallback, kUuid)),
              c.expected)
        << c.navigated;
  }
}

TEST(WechatCallbackParse, RedirectHostThatIsAlsoTheAppOrigin) {
  // Another path on the redirect host is a callback address gone wrong when the host also
  // serves the application's pages.
  const char* redirect = "https://app.example/wx-login-redirect/web.html";
  const char* app = "https://app.example/sign-in?mode=sign&wechatRequest=r1";
  EXPECT_EQ(describe(parse_wechat_callback("https://app.example/other", redirect, app, "r1")),
            "error:微信授权回调地址异常，请重试");
}

struct Recorder {
  std::vector<nlohmann::json> events;
  std::vector<std::string> labels;
  std::vector<std::string> destroyed;
  bool fail_send = false;
  // The lambdas capture this, so the Recorder has to outlive the operations it hands out.
  // fail_send is read when an event is sent, and a failed send records neither label nor event.
  WechatWindowOps ops() {
    return {[this](std::string_view label, std::string_view event,
                   const nlohmann::json& p) -> Result<void> {
              EXPECT_EQ(event, "wechat-authorization-result");
              if (fail_send) return fail("not running");
              labels.emplace_back(label);
              events.push_back(p);
              return {};
            },
            [this](std::string label) { destroyed.push_back(std::move(label)); }};
  }
};

// The two labels serve different ends: window_label names the sign-in window to destroy,
// caller_label the window that receives the result.
WechatWindowWatch watch() {
  WechatWindowWatch w;
  w.redirect_url = kRedirect;
  w.app_callback_url = kAppCallback;
  w.request_id = kUuid;
  w.window_label = std::string("wechat-sign-in-screen-") + kUuid;
  w.caller_label = "screen";
  return w;
}

// The hook returns true to let a page load and false to cancel it. The watch is passed to each
// call and remembers that a result was delivered, so neither a second callback nor the window's
// destruction sends another.
TEST(WechatWindowWatch, OneEventPerWindowWhateverComesFirst) {
  Recorder rec;
  auto w = watch();
  EXPECT_TRUE(
      wechat_navigation_hook(w, "https://open.weixin.qq.com/connect/l/qrconnect", rec.ops()));
  EXPECT_TRUE(rec.events.empty());
  const std::string callback = std::string(kRedirect) + "?code=SECRET&state=" + kState;
  EXPECT_FALSE(wechat_navigation_hook(w, callback, rec.ops()));
  ASSERT_EQ(rec.events.size(), 1u);
  // The event carries the request id, the code and the error text, in that order.
  EXPECT_EQ(rec.events[0], nlohmann::json::array({kUuid, "SECRET", ""}));
  EXPECT_EQ(rec.labels[0], "screen");
  EXPECT_EQ(rec.destroyed, std::vector<std::string>{w.window_label});
  // A second callback is cancelled without an event; other pages still load.
  EXPECT_FALSE(wechat_navigation_hook(w, callback, rec.ops()));
  EXPECT_TRUE(wechat_navigation_hook(w, "https://open.weixin.qq.com/", rec.ops()));
  wechat_window_destroyed(w, rec.ops());
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.destroyed.size(), 1u);
}

TEST(WechatWindowWatch, WrongStateDeliversTheErrorOnce) {
  Recorder rec;
  auto w = watch();
  EXPECT_FALSE(wechat_navigation_hook(w, std::string(kRedirect) + "?code=C&state=bad", rec.ops()));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0], nlohmann::json::array({kUuid, "", "微信授权回调校验失败，请重试"}));
}

// A window closed before any callback reports an empty code and an empty error, which lets the
// caller tell it from a failure. A callback arriving afterwards is still cancelled, but sends
// nothing.
TEST(WechatWindowWatch, DestroyedFirstSendsTheEmptyResultOnce) {
  Recorder rec;
  auto w = watch();
  wechat_window_destroyed(w, rec.ops());
  wechat_window_destroyed(w, rec.ops());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0], nlohmann::json::array({kUuid, "", ""}));
  EXPECT_FALSE(
      wechat_navigation_hook(w, std::string(kRedirect) + "?code=C&state=" + kState, rec.ops()));
  EXPECT_EQ(rec.events.size(), 1u);
}

// Delivery and closing are independent: the window is destroyed even when the event cannot be
// sent. The logged line gives the reason for the failure and must not contain the code.
TEST(WechatWindowWatch, FailedSendStillClosesTheWindow) {
  Recorder rec;
  rec.fail_send = true;
  auto w = watch();
  // Capture has to begin before the hook runs, as the message is written during that call.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wechat_navigation_hook(w, std::string(kRedirect) + "?code=SECRET&state=" + kState,
                                      rec.ops()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "微信授权结果发送失败: not running\n");
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
  EXPECT_EQ(rec.destroyed.size(), 1u);
}

// Each guard in braces is gone before the next acquire. The mutex is not recursive, so the same
// thread must not ask for it while still holding it.
TEST(SignInLock, AHolderLeavingByAnExceptionBreaksIt) {
  SignInWindowLock lock;
  { ASSERT_TRUE(lock.acquire()); }
  { ASSERT_TRUE(lock.acquire()); }
  try {
    // The guard notes how many exceptions are in flight when it is made, here 0. During unwinding
    // its destructor sees 1, and the higher count marks the lock as broken.
    auto guard = lock.acquire();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // Unwinding has released the mutex, so this call does not block; it is the broken flag that
  // makes it fail.
  auto again = lock.acquire();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

// Slashes are escaped too, so "../../evil" stays inside the query value and cannot alter the path.
TEST(AppleWindow, PageAddressEncodesTheMode) {
  EXPECT_EQ(apple_sign_in_page("sign"), "/sign-in-apple?mode=sign");
  EXPECT_EQ(apple_sign_in_page("bind"), "/sign-in-apple?mode=bind");
  EXPECT_EQ(apple_sign_in_page("a&x=1#f"), "/sign-in-apple?mode=a%26x%3D1%23f");
  EXPECT_EQ(apple_sign_in_page("../../evil"), "/sign-in-apple?mode=..%2F..%2Fevil");
}

TEST(AppleWindow, SizeDefaultsClampsAndRefusesNonFinite) {
  struct Case {
    std::optional<double> w, h;
    int ew, eh;
  };
  // Width and height are settled independently: one may take its default while the other is given.
  // Zero and negative values rise to the minimum, and 1e9 falls to the maximum.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 980, 690},
      {800.0, std::nullopt, 800, 690},
      {std::nullopt, 500.4, 980, 500},
      {0.0, -5.0, 320, 240},
      {1e9, 1e9, 3840, 2160},
  };
  for (const auto& c : cases) {
    auto s = apple_window_size(c.w, c.h);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, c.ew);
    EXPECT_EQ(s->height, c.eh);
  }
  // One value that is not finite refuses the whole size, even when the other is absent and would
  // take its default.
  for (double bad : {std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(apple_window_size(bad, std::nullopt));
    EXPECT_FALSE(apple_window_size(std::nullopt, bad));
  }
}

TEST(AppleWindow, CentredOnThePrimaryMonitor) {
  auto a = centred_on_monitor(0, 0, 2560, 1440, 2.0, {980, 690});
  EXPECT_EQ(a.x, 150);
  EXPECT_EQ(a.y, 15);
  // A monitor to the left of the primary origin has a negative x: -1920 + (1920 - 980) / 2 =
  // -1450, and (1080 - 690) / 2 = 195 from the top.
  auto b = centred_on_monitor(-1920, 0, 1920, 1080, 1.0, {980, 690});
  EXPECT_EQ(b.x, -1450);
  EXPECT_EQ(b.y, 195);
}

// The prefix ends in a dash, so the same text without that dash is not a match.
TEST(AppleWindow, WechatLabels) {
  EXPECT_TRUE(is_wechat_sign_in_label("wechat-sign-in-"));
  EXPECT_TRUE(is_wechat_sign_in_label("wechat-sign-in-screen-abc"));
  EXPECT_FALSE(is_wechat_sign_in_label("wechat-sign-in"));
  EXPECT_FALSE(is_wechat_sign_in_label("apple-sign-in"));
}

}  // namespace
}  // namespace brisko::auth
