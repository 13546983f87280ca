// WeChat sign-in window: WeChat's QR-connect page in a window of its own, watched navigation by
// navigation until the browser is sent back to the product's redirect page (or the
// application's own sign-in address); the code or error goes to the asking window as
// "wechat-authorization-result", exactly once per window. Nothing is logged: the code is a
// secret the page exchanges elsewhere.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/result.h"
#include "foundation/runtime.h"

namespace brisko::auth {

inline constexpr std::string_view kWechatLabelPrefix = "wechat-sign-in-";
inline constexpr std::string_view kWechatResultEvent = "wechat-authorization-result";
inline constexpr std::string_view kWechatInvalidRequest = "无效的微信授权请求";
inline constexpr std::string_view kWechatInvalidMode = "无效的微信授权模式";
inline constexpr std::string_view kWechatNoAppId = "未配置微信登录 AppID";
inline constexpr std::string_view kWechatStateMismatch = "微信授权回调校验失败，请重试";
inline constexpr std::string_view kWechatBadCallback = "微信授权回调地址异常，请重试";

// Hosts (with an optional ":port") of WeChat's QR-connect page and of the product's redirect
// pages; BRISKO_WECHAT_QR_CONNECT_ORIGIN and BRISKO_SIGN_IN_REDIRECT_ORIGIN override them.
std::string wechat_qr_connect_origin();
std::string redirect_site_origin();

std::string strip_dashes(std::string_view text);
bool valid_wechat_request_id(std::string_view request_id);
Result<std::string> wechat_window_label(std::string_view calling_window,
                                        std::string_view request_id);
bool valid_wechat_mode(std::string_view mode);
bool valid_wechat_app_id(std::string_view app_id);
std::string wechat_window_title(std::string_view mode);

std::string wechat_redirect_url(bool production);
std::string build_wechat_qr_url(std::string_view app_id, std::string_view redirect_url,
                                std::string_view request_id, bool fast_login);
// The calling window's address with path "/sign-in", the query mode=…&wechatRequest=… and no
// fragment.
Result<std::string> build_app_callback_url(std::string_view window_url, std::string_view mode,
                                           std::string_view request_id);

struct NoCallback {};
struct CallbackCode {
  std::string code;
};
struct CallbackError {
  std::string text;
};
using WechatCallback = std::variant<NoCallback, CallbackCode, CallbackError>;

WechatCallback parse_wechat_callback(std::string_view navigated, std::string_view redirect_url,
                                     std::string_view app_callback_url,
                                     std::string_view request_id);

// What the hook and the destroyed listener of one sign-in window share.
struct WechatWindowWatch {
  std::string redirect_url;
  std::string app_callback_url;
  std::string request_id;
  std::string window_label;
  std::string caller_label;
  std::shared_ptr<std::atomic<bool>> result_delivered = std::make_shared<std::atomic<bool>>(false);
};

// How the watch reaches the shell (replaced in tests).
struct WechatWindowOps {
  std::function<Result<void>(std::string_view label, std::string_view event,
                             const nlohmann::json& payload)>
      emit_to;
  // Destroys the window later, never inside the call.
  std::function<void(std::string label)> destroy_later;
};

// True allows the navigation; a recognised callback sends the window's one event, has the
// window destroyed, and is cancelled.
bool wechat_navigation_hook(const WechatWindowWatch& watch, std::string_view target,
                            const WechatWindowOps& ops);
// On the window's destruction: the empty result, unless a result went out before.
void wechat_window_destroyed(const WechatWindowWatch& watch, const WechatWindowOps& ops);

// Commands.
runtime::awaitable<Status> show_wechat_sign_in_window(std::string calling_window,
                                                      std::string request_id, std::string app_id,
                                                      std::string mode, bool production,
                                                      bool fast_login,
                                                      std::optional<bool> focus_only);
runtime::awaitable<Status> close_wechat_sign_in_window(std::string calling_window,
                                                       std::string request_id);

}  // namespace brisko::auth
