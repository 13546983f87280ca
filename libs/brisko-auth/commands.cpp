/*
 * Binds the sign-in window functions to the command names and argument keys that callers use.
 */
#include "libs/brisko-auth/commands.h"

#include "libs/brisko-auth/apple.h"
#include "libs/brisko-auth/wechat.h"

namespace brisko::auth {

void register_auth_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async("show_wechat_sign_in_window", &show_wechat_sign_in_window, CallingWindow{},
              Json<std::string>{"requestId"}, Json<std::string>{"appId"}, Json<std::string>{"mode"},
              Json<bool>{"production"}, Json<bool>{"fastLogin"}, OptionalJson<bool>{"focusOnly"});
  t.add_async("close_wechat_sign_in_window", &close_wechat_sign_in_window, CallingWindow{},
              Json<std::string>{"requestId"});
  // The keys follow the function's parameter order. Width and height may be left out, and
  // apple_window_size then fills in its defaults.
  t.add_async("show_apple_sign_in_window", &show_apple_sign_in_window, Json<std::string>{"mode"},
              OptionalJson<double>{"windowWidth"}, OptionalJson<double>{"windowHeight"});
}

}  // namespace brisko::auth
