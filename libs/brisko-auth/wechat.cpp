/*
 * Opens WeChat's QR page in its own window and turns the navigation that ends the sign-in into one
 * event for the calling window. The show command builds the redirect and application callback
 * addresses and stores them in a shared watch, which the navigation hook and the destroyed
 * listener both hold. Each navigation goes through parse_wechat_callback; a recognised callback is
 * sent on, and the window is destroyed afterwards. The watch's atomic flag decides whether the
 * hook or the listener reports, so closing the window after a result adds no second event.
 */
#include "libs/brisko-auth/wechat.h"

#include <cstdio>
#include <cstdlib>

#include "libs/brisko-auth/apple.h"
#include "libs/brisko-auth/sign_in_lock.h"
#include "libs/brisko-auth/url.h"
#include "platform/shell/shell.h"

namespace brisko::auth {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

WechatWindowOps shell_ops() {
  return {[](std::string_view label, std::string_view event, const nlohmann::json& payload) {
            return shell::emit_to(label, event, payload);
          },
          [](std::string label) {
            // The label is moved into the posted task, which outlives this call. The window may be
            // gone by the time the task runs, so its existence is checked there.
            shell::post([label = std::move(label)] {
              if (shell::window_exists(label)) (void)shell::destroy_window(label);
            });
          }};
}

// The event carries a fixed array of request id, code and error text. Both texts are empty when
// the window closed without a result.
nlohmann::json payload(std::string_view request_id, std::string_view code, std::string_view error) {
  return nlohmann::json::array({std::string(request_id), std::string(code), std::string(error)});
}

}  // namespace

// A function-local static gives every caller the same lock, created on first use.
SignInWindowLock& sign_in_window_lock() {
  static SignInWindowLock lock;
  return lock;
}

std::string wechat_qr_connect_origin() {
  return setting("BRISKO_WECHAT_QR_CONNECT_ORIGIN", "open.weixin.qq.com");
}
std::string redirect_site_origin() {
  return setting("BRISKO_SIGN_IN_REDIRECT_ORIGIN", "www.brisko.io");
}

std::string strip_dashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '-') out += c;
  }
  return out;
}

// Accepts 1 to 64 ASCII letters, digits and dashes. The id becomes part of a window label and of
// two addresses.
bool valid_wechat_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// The show and close commands both derive the label here, so the same caller and id find the same
// window: "main" and "ab-1" give "wechat-sign-in-main-ab-1".
Result<std::string> wechat_window_label(std::string_view calling_window,
                                        std::string_view request_id) {
  if (!valid_wechat_request_id(request_id)) return fail(std::string(kWechatInvalidRequest));
  return std::string(kWechatLabelPrefix) + std::string(calling_window) + "-" +
         std::string(request_id);
}

bool valid_wechat_mode(std::string_view mode) {
  return mode == "sign" || mode == "bind" || mode == "auth" || mode == "add" || mode == "delete";
}

bool valid_wechat_app_id(std::string_view app_id) {
  if (app_id.empty()) return false;
  for (char c : app_id) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

std::string wechat_window_title(std::string_view mode) {
  return mode == "sign" ? "微信登录" : "微信身份认证";
}

std::string wechat_redirect_url(bool production) {
  return "https://" + redirect_site_origin() +
         (production ? "/wx-login-redirect/web.html" : "/wx-login-redirect/web-dev.html");
}

std::string build_wechat_qr_url(std::string_view app_id, std::string_view redirect_url,
                                std::string_view request_id, bool fast_login) {
  // The redirect address is percent-encoded as a query value, so its own ":" and "/" become "%3A"
  // and "%2F". The fragment is appended after serialization because encoding would turn its "#"
  // into "%23".
  return "https://" + wechat_qr_connect_origin() + "/connect/qrconnect?" +
         form_serialize({{"appid", std::string(app_id)},
                         {"scope", "snsapi_login"},
                         {"redirect_uri", std::string(redirect_url)},
                         {"response_type", "code"},
                         {"state", strip_dashes(request_id)},
                         {"fast_login", fast_login ? "1" : "0"}}) +
         "#wechat_redirect";
}

Result<std::string> build_app_callback_url(std::string_view window_url, std::string_view mode,
                                           std::string_view request_id) {
  auto url = parse_url(window_url);
  if (!url)
    return fail("cannot read the window's address " + std::string(window_url) + ": " + url.error());
  // Scheme, host and port stay those of the calling window, and parse_wechat_callback relies on
  // them to recognise a return to the application.
  url->path = "/sign-in";
  url->query =
      form_serialize({{"mode", std::string(mode)}, {"wechatRequest", std::string(request_id)}});
  url->fragment.reset();
  return to_string(*url);
}

WechatCallback parse_wechat_callback(std::string_view navigated, std::string_view redirect_url,
                                     std::string_view app_callback_url,
                                     std::string_view request_id) {
  auto target = parse_url(navigated);
  if (!target) return NoCallback{};
  auto redirect = parse_url(redirect_url);
  // Both origin and path must match here. Another page on the redirect site falls through to the
  // application check below instead of being an error.
  if (redirect && same_origin(*target, *redirect) && target->path == redirect->path) {
    auto query = form_parse(target->query.value_or(""));
    auto state = query.find("state");
    // The state is checked before the code is read, so a code belonging to another request is not
    // passed on.
    if (state == query.end() || state->second != strip_dashes(request_id)) {
      return CallbackError{std::string(kWechatStateMismatch)};
    }
    auto code = query.find("code");
    // A callback without a code still ends the sign-in, with an empty code and no error text.
    return CallbackCode{code == query.end() ? std::string{} : code->second};
  }
  auto app = parse_url(app_callback_url);
  if (!app || !same_origin(*target, *app)) return NoCallback{};
  // Within the application's origin, a path other than the callback path is an error, unlike on
  // the redirect site: the sign-in window has no other business there.
  if (target->path != app->path) return CallbackError{std::string(kWechatBadCallback)};
  auto query = form_parse(target->query.value_or(""));
  auto req = query.find("wechatRequest");
  if (req == query.end() || req->second != request_id) {
    return CallbackError{std::string(kWechatBadCallback)};
  }
  auto code = query.find("code");
  return CallbackCode{code == query.end() ? std::string{} : code->second};
}

bool wechat_navigation_hook(const WechatWindowWatch& watch, std::string_view target,
                            const WechatWindowOps& ops) {
  const WechatCallback outcome =
      parse_wechat_callback(target, watch.redirect_url, watch.app_callback_url, watch.request_id);
  if (std::holds_alternative<NoCallback>(outcome)) return true;
  // exchange returns the old value, so only the first callback passes. Later ones are still
  // cancelled, but send nothing.
  if (watch.result_delivered->exchange(true)) return false;
  const auto* code = std::get_if<CallbackCode>(&outcome);
  const auto* error = std::get_if<CallbackError>(&outcome);
  if (auto sent =
          ops.emit_to(watch.caller_label, kWechatResultEvent,
                      payload(watch.request_id, code ? code->code : "", error ? error->text : ""));
      !sent) {
    std::fprintf(stderr, "微信授权结果发送失败: %s\n", sent.error().c_str());
  }
  // The window is destroyed even if sending failed. The flag is already set, so the destroyed
  // listener stays silent.
  ops.destroy_later(watch.window_label);
  return false;
}

void wechat_window_destroyed(const WechatWindowWatch& watch, const WechatWindowOps& ops) {
  // With no earlier result, as when the user closes the window, the caller gets an empty code and
  // an empty error and can stop waiting.
  if (watch.result_delivered->exchange(true)) return;
  (void)ops.emit_to(watch.caller_label, kWechatResultEvent, payload(watch.request_id, "", ""));
}

runtime::awaitable<Status> show_wechat_sign_in_window(std::string calling_window,
                                                      std::string request_id, std::string app_id,
                                                      std::string mode, bool production,
                                                      bool fast_login,
                                                      std::optional<bool> focus_only) {
  // The lambda runs to its end inside the co_return expression, so capturing the parameters by
  // reference holds. It also permits plain return statements, which a coroutine body does not
  // allow.
  co_return [&]() -> Status {
    // The guard lives until the lambda returns, so the existence checks and the window creation
    // happen under one lock.
    auto guard = sign_in_window_lock().acquire();
    if (!guard) return fail(guard.error());
    auto label = wechat_window_label(calling_window, request_id);
    if (!label) return fail(label.error());
    if (!valid_wechat_mode(mode)) return fail(std::string(kWechatInvalidMode));
    if (!valid_wechat_app_id(app_id)) return fail(std::string(kWechatNoAppId));
    const bool only_focus = focus_only.value_or(false);
    const bool exists = shell::window_exists(*label);
    // With focus_only and no window there is nothing to bring forward. Returning success here also
    // leaves an open Apple window alone.
    if (only_focus && !exists) return ok();
    if (shell::window_exists(kAppleLabel)) {
      if (auto r = shell::destroy_window(kAppleLabel); !r) {
        return fail("关闭苹果授权窗口失败: " + r.error());
      }
    }
    // An existing window keeps its page and its watch; the other arguments of this call do not
    // change it.
    if (exists) {
      if (auto r = shell::show_window(*label); !r) return r;
      if (auto r = shell::unminimize_window(*label); !r) return r;
      return shell::focus_window(*label);
    }
    auto window_url = shell::window_url(calling_window);
    if (!window_url) return fail(window_url.error());
    auto callback = build_app_callback_url(*window_url, mode, request_id);
    if (!callback) return fail(callback.error());

    // Both callbacks below copy this shared pointer, so the watch outlives this function and they
    // use the same delivered flag.
    auto watch = std::make_shared<WechatWindowWatch>();
    watch->redirect_url = wechat_redirect_url(production);
    watch->app_callback_url = *callback;
    watch->request_id = request_id;
    watch->window_label = *label;
    watch->caller_label = calling_window;

    shell::WindowOptions o;
    o.label = *label;
    // The page gets the very redirect address stored in the watch, which the hook later compares
    // with the navigations.
    o.url = build_wechat_qr_url(app_id, watch->redirect_url, request_id, fast_login);
    o.title = wechat_window_title(mode);
    o.width = 440;
    o.height = 560;
    o.resizable = false;
    o.decorated = true;
    o.navigation_hook = [watch](std::string_view target) {
      return wechat_navigation_hook(*watch, target, shell_ops());
    };
    o.events = [watch](shell::WindowEvent event) {
      if (event == shell::WindowEvent::Destroyed) wechat_window_destroyed(*watch, shell_ops());
    };
    if (auto r = shell::create_window(o); !r) return fail("打开微信登录窗口失败: " + r.error());
    return ok();
  }();
}

runtime::awaitable<Status> close_wechat_sign_in_window(std::string calling_window,
                                                       std::string request_id) {
  co_return [&]() -> Status {
    auto label = wechat_window_label(calling_window, request_id);
    if (!label) return fail(label.error());
    // A window already gone counts as closed, so repeating the command succeeds.
    if (!shell::window_exists(*label)) return ok();
    return shell::destroy_window(*label);
  }();
}

}  // namespace brisko::auth
