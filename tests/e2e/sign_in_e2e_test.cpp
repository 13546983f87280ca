// The WeChat sign-in window of the real program against a local TLS site on 127.0.0.1 that
// stands for both WeChat's QR page and the product's redirect page: the redirect is caught,
// cancelled and answered once; a wrong state hands over no code.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "tests/e2e/driver_suite.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Serves the QR page for every path and logs each request line. The page reports what it can
// reach of the program, then sends the browser to the redirect page: with the right state for
// app id "wxgood", with a wrong one otherwise; for "wxstay" it stays, as a QR page not yet
// scanned does; for "wxuntrusted<port>" it goes on to the site on that port, whose certificate
// the program does not trust.
constexpr const char* kSite = R"PY(
import http.server, ssl, sys
port, cert, key, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
PAGE = b"""<!doctype html><script>
const q = new URLSearchParams(location.search);
const bridge = typeof window.__BRISKO__;
const go = () => {
  const appid = q.get('appid');
  if (appid.startsWith('wxuntrusted')) {
    location.href = 'https://127.0.0.1:' + appid.slice(11) + '/untrusted';
    return;
  }
  if (appid === 'wxstay') return;
  const state = q.get('appid') === 'wxgood' ? q.get('state') : 'wrong';
  location.href = '/wx-login-redirect/web.html?code=CODE-' + q.get('appid') + '&state=' + state;
};
if (location.pathname === '/connect/qrconnect') {
  let probe = Promise.resolve('none');
  if (window.__BRISKO__) probe = window.__BRISKO__.invoke('get_device_uuid', {}).then(() => 'answered', () => 'refused');
  Promise.race([probe, new Promise((r) => setTimeout(() => r('silent'), 500))])
    .then((p) => fetch('/report?bridge=' + bridge + '&invoke=' + p)).finally(go);
}
</script>"""
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, 'a') as f: f.write(self.path + '\n')
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print('ready', flush=True)
s.serve_forever()
)PY";

class SignInE2E : public DriverSuite<SignInE2E> {
 public:
  // Starts the two local sites in the suite's folder; the program's pages for WeChat and for the
  // redirect are then the first site's, whose certificate the program trusts.
  static std::map<std::string, std::string> program_env(const std::filesystem::path& d) {
    auto cert =
        testing::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      (d / "key.pem").string(), "-out", (d / "cert.pem").string(), "-days", "1",
                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (cert.exit_code != 0) {
      setup_error_ = "openssl: " + cert.err;
      return {};
    }
    std::ofstream(d / "site.py") << kSite;
    site_port_ = free_port();
    site_ = new Child(
        {"python3", (d / "site.py").string(), std::to_string(site_port_), (d / "cert.pem").string(),
         (d / "key.pem").string(), (d / "requests.log").string()},
        {}, d / "site.out");
    if (!wait_until(60s, [&] { return read_file(d / "site.out").starts_with("ready"); })) {
      setup_error_ = "the local site did not start: " + read_file(d / "site.out");
      return {};
    }
    // A second site with a certificate of its own, trusted by nobody.
    auto other_cert = testing::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", (d / "other-key.pem").string(), "-out",
                                    (d / "other-cert.pem").string(), "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (other_cert.exit_code != 0) {
      setup_error_ = "openssl: " + other_cert.err;
      return {};
    }
    other_port_ = free_port();
    other_site_ = new Child({"python3", (d / "site.py").string(), std::to_string(other_port_),
                             (d / "other-cert.pem").string(), (d / "other-key.pem").string(),
                             (d / "other-requests.log").string()},
                            {}, d / "other-site.out");
    if (!wait_until(60s, [&] { return read_file(d / "other-site.out").starts_with("ready"); })) {
      setup_error_ = "the second site did not start: " + read_file(d / "other-site.out");
      return {};
    }
    const std::string origin = "127.0.0.1:" + std::to_string(site_port_);
    return {{"BRISKO_WECHAT_QR_CONNECT_ORIGIN", origin},
            {"BRISKO_SIGN_IN_REDIRECT_ORIGIN", origin},
            {"BRISKO_TEST_TLS_CERTIFICATE", (d / "cert.pem").string()}};
  }

 protected:
  static void TearDownTestSuite() {
    DriverSuite::TearDownTestSuite();
    delete site_;
    delete other_site_;
    site_ = nullptr;
    other_site_ = nullptr;
  }

  // Opens a sign-in window for `request` with `app_id` and gathers the results that reach the
  // page until 3 s after the first one. The page records them itself: the driver's script
  // callbacks do not survive a new window taking the focus.
  static json sign_in(const std::string& request, const std::string& app_id) {
    std::string error;
    wd_->execute(
        "const [request, appId] = arguments; const b = window.__BRISKO__;"
        "window.__wechat = {got: [], reply: undefined};"
        "b.listen('wechat-authorization-result', (e) => window.__wechat.got.push(e.payload))"
        " .then(() => b.invoke('show_wechat_sign_in_window', {requestId: request, appId,"
        "   mode: 'sign', production: true, fastLogin: false}))"
        " .then((r) => { window.__wechat.reply = r; },"
        "       (e) => { window.__wechat.reply = String(e); });",
        json::array({request, app_id}), &error);
    EXPECT_TRUE(error.empty()) << error;
    json state;
    const bool answered = wait_until(60s, [&] {
      state = wd_->execute("return window.__wechat;");
      return state.is_object() && state["got"].is_array() && !state["got"].empty();
    });
    if (!answered) return state;
    std::this_thread::sleep_for(3s);
    state = wd_->execute("return window.__wechat;");
    EXPECT_EQ(state["reply"], nullptr) << state.dump();
    return state["got"];
  }

  static std::string requests() { return read_file(*dir_ / "requests.log"); }

  static inline Child* site_ = nullptr;
  static inline Child* other_site_ = nullptr;
  static inline int other_port_ = 0;
  static inline int site_port_ = 0;
};

TEST_F(SignInE2E, RedirectDeliversTheCodeOnceAndIsNeverLoaded) {
  std::string error;
  ASSERT_TRUE(wd_->go("brisko://localhost/sign-in", &error)) << error;
  const std::string request = "123e4567-e89b-12d3-a456-426614174000";
  const json got = sign_in(request, "wxgood");
  ASSERT_TRUE(got.is_array()) << got.dump() << requests();
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0], json::array({request, "CODE-wxgood", ""}));
  const std::string log = requests();
  // The QR page was asked for with the state, had no working bridge, and the redirect page was
  // never requested: the navigation was cancelled.
  EXPECT_NE(log.find("/connect/qrconnect?appid=wxgood&scope=snsapi_login"), std::string::npos)
      << log;
  EXPECT_NE(log.find("state=123e4567e89b12d3a456426614174000"), std::string::npos) << log;
  EXPECT_EQ(log.find("invoke=answered"), std::string::npos) << log;
  EXPECT_NE(log.find("/report?"), std::string::npos) << log;
  EXPECT_EQ(log.find("/wx-login-redirect/"), std::string::npos) << log;
  // The window went away, and closing it again finds nothing to close.
  EXPECT_TRUE(wait_until(60s, [] { return windows_named("微信登录", false).empty(); }));
  wd_->execute(
      "window.__closed = undefined;"
      "window.__BRISKO__.invoke('close_wechat_sign_in_window', {requestId: arguments[0]})"
      " .then((r) => { window.__closed = {reply: r}; }, (e) => { window.__closed = {error: "
      "String(e)}; });",
      json::array({request}), &error);
  json closed;
  EXPECT_TRUE(wait_until(60s, [&] {
    closed = wd_->execute("return window.__closed;");
    return closed.is_object();
  }));
  EXPECT_EQ(closed, (json{{"reply", nullptr}})) << error;
}

TEST_F(SignInE2E, WrongStateHandsOverNoCode) {
  std::string error;
  ASSERT_TRUE(wd_->go("brisko://localhost/sign-in", &error)) << error;
  const std::string request = "b2";
  const json got = sign_in(request, "wxbad");
  ASSERT_TRUE(got.is_array()) << got.dump() << requests();
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0], json::array({request, "", "微信授权回调校验失败，请重试"}));
  EXPECT_EQ(requests().find("/wx-login-redirect/"), std::string::npos);
}

// Certificate errors stay fatal in the sign-in window: the QR page sends it on to a site whose
// certificate is trusted nowhere, and that site never gets the request (it does get one from a
// client that skips the check, so it is there).
TEST_F(SignInE2E, ASiteWhoseCertificateIsNotTrustedIsNotLoaded) {
  std::string error;
  ASSERT_TRUE(wd_->go("brisko://localhost/sign-in", &error)) << error;
  const std::string request = "d4";
  const std::string app_id = "wxuntrusted" + std::to_string(other_port_);
  wd_->execute(
      "const [request, appId] = arguments; const b = window.__BRISKO__;"
      "b.invoke('show_wechat_sign_in_window', {requestId: request, appId, mode: 'sign',"
      "  production: true, fastLogin: false});",
      json::array({request, app_id}), &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(wait_until(60s, [] {
    return requests().find("/report?") != std::string::npos &&
           requests().find("appid=wxuntrusted") != std::string::npos;
  })) << requests();
  std::this_thread::sleep_for(3s);
  const auto probe =
      testing::run({"python3", "-c",
                    "import ssl, sys, urllib.request; urllib.request.urlopen(sys.argv[1], "
                    "context=ssl._create_unverified_context()).read()",
                    "https://127.0.0.1:" + std::to_string(other_port_) + "/probe"});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  const std::string other = read_file(*dir_ / "other-requests.log");
  EXPECT_NE(other.find("/probe"), std::string::npos) << other;
  EXPECT_EQ(other.find("/untrusted"), std::string::npos) << other;
  wd_->execute(
      "window.__BRISKO__.invoke('close_wechat_sign_in_window', {requestId: arguments[0]});",
      json::array({request}), &error);
  EXPECT_TRUE(wait_until(60s, [] { return windows_named("微信登录", false).empty(); }));
}

TEST_F(SignInE2E, AppleWindowOpensItsPageInTheGivenModeAndKeepsIt) {
  std::string error;
  ASSERT_TRUE(wd_->go("brisko://localhost/sign-in", &error)) << error;
  // Asked for from the page, which then records the answers (the driver's own script callback
  // does not survive the new window taking the focus).
  wd_->execute(
      "window.__apple = [];"
      "const b = window.__BRISKO__; const show = (mode) => b.invoke('show_apple_sign_in_window',"
      " {mode, windowWidth: 800}).then((r) => window.__apple.push(r), (e) => "
      "window.__apple.push(String(e)));"
      "show('bind').then(() => show('sign'));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  json answers;
  ASSERT_TRUE(wait_until(60s, [&] {
    answers = wd_->execute("return window.__apple;");
    return answers.is_array() && answers.size() == 2;
  })) << answers.dump();
  // A second call brings the window back without reloading it in the new mode.
  EXPECT_EQ(answers, json::array({nullptr, nullptr}));
  bool found = false;
  json page;
  ASSERT_TRUE(wait_until(60s, [&] {
    const json handles = wd_->command("GET", "/window/handles", std::nullopt, &error);
    for (const auto& h : handles.is_array() ? handles : json::array()) {
      wd_->command("POST", "/window", json{{"handle", h}}, &error);
      page = wd_->execute(
          "const h = document.querySelector('.apple-sign-in h1');"
          "return {path: location.pathname, search: location.search, title: h && h.textContent,"
          " width: window.innerWidth, bridge: !!window.__BRISKO__ && window.__BRISKO__.label};");
      if (page.is_object() && page["path"] == "/sign-in-apple" && page["title"].is_string()) {
        found = true;
        return true;
      }
    }
    return false;
  })) << page.dump();
  ASSERT_TRUE(found);
  EXPECT_EQ(page["search"], "?mode=bind");
  EXPECT_EQ(page["title"], "绑定 Apple 账号");
  EXPECT_EQ(page["width"], 800);
  EXPECT_EQ(page["bridge"], "apple-sign-in");
}

// The user closes the sign-in window before it produced a result: the page is told once, with
// the request id and no code and no error.
TEST_F(SignInE2E, ClosingTheWindowWithoutAResultHandsOverTheRequestAlone) {
  std::string error;
  ASSERT_TRUE(wd_->go("brisko://localhost/sign-in", &error)) << error;
  const std::string request = "c3";
  wd_->execute(
      "const [request] = arguments; const b = window.__BRISKO__;"
      "window.__wechat = {got: [], reply: undefined, labels: undefined, closed: undefined};"
      "b.listen('wechat-authorization-result', (e) => window.__wechat.got.push(e.payload))"
      " .then(() => b.invoke('show_wechat_sign_in_window', {requestId: request, appId: 'wxstay',"
      "   mode: 'sign', production: true, fastLogin: false}))"
      " .then((r) => { window.__wechat.reply = r; }, (e) => { window.__wechat.reply = String(e); "
      "});",
      json::array({request}), &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(wait_until(60s, [] { return windows_named("微信登录", true).size() == 1; }));
  ASSERT_TRUE(wait_until(60s, [] {
    return read_file(*dir_ / "requests.log").find("appid=wxstay") != std::string::npos;
  }));
  // Closed as the user closes it, through the window's own close.
  wd_->execute(
      "const b = window.__BRISKO__;"
      "b.invoke('plugin:window|labels').then((ls) => {"
      "  const l = ls.find((x) => x.startsWith('wechat-sign-in-'));"
      "  window.__wechat.labels = ls;"
      "  return b.invoke('plugin:window|close', {label: l});"
      "}).then(() => { window.__wechat.closed = true; }, (e) => { window.__wechat.closed = "
      "String(e); });",
      json::array(), &error);
  json state;
  ASSERT_TRUE(wait_until(60s, [&] {
    state = wd_->execute("return window.__wechat;");
    return state.is_object() && state["got"].is_array() && !state["got"].empty();
  })) << state.dump();
  std::this_thread::sleep_for(1s);
  state = wd_->execute("return window.__wechat;");
  EXPECT_EQ(state["closed"], true) << state.dump();
  EXPECT_EQ(state["reply"], nullptr) << state.dump();
  EXPECT_EQ(state["got"], json::array({json::array({request, "", ""})}));
  EXPECT_TRUE(windows_named("微信登录", false).empty());
}

}  // namespace
}  // namespace brisko::e2e
