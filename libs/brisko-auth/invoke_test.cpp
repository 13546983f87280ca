// The sign-in commands through brisko-invoke, the program's own router without a window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

// Runs the built brisko-invoke binary with the arguments placed after its path, so the binary must
// exist in the build directory.
brisko::testing::RunOutput invoke(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(brisko::testing::build_dir() / "brisko-invoke").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return brisko::testing::run(argv);
}

TEST(SignInCommands, ListedWithTheirParameters) {
  auto r = invoke({"--describe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A trailing "?" marks an optional argument, and "window" marks a command that takes the calling
  // window, which the Apple one does not. The newline is part of each expected text, so an extra
  // parameter at the end of a line fails too.
  for (const char* line :
       {"show_wechat_sign_in_window async window requestId:text appId:text mode:text "
        "production:bool fastLogin:bool focusOnly:bool?\n",
        "close_wechat_sign_in_window async window requestId:text\n",
        "show_apple_sign_in_window async mode:text windowWidth:float64? windowHeight:float64?\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  auto list = invoke({"--list"});
  for (const char* name : {"show_wechat_sign_in_window\n", "close_wechat_sign_in_window\n",
                           "show_apple_sign_in_window\n"}) {
    EXPECT_NE(list.out.find(name), std::string::npos) << name;
  }
}

TEST(SignInCommands, ChecksRunInOrderBeforeAnyWindowIsTouched) {
  struct Case {
    std::string args;
    std::string answer;
  };
  // Each case passes one more check than the one before. The first has a bad id, mode and app id,
  // and the id's error wins; the second has a good id, and the mode's error wins over the empty
  // app id. Answers are JSON with a newline, hence the inner quotes.
  const std::vector<Case> cases = {
      {R"({"requestId":"a_b","appId":"","mode":"Sign","production":true,"fastLogin":false})",
       "\"无效的微信授权请求\"\n"},
      {R"({"requestId":"ab","appId":"","mode":"Sign","production":true,"fastLogin":false})",
       "\"无效的微信授权模式\"\n"},
      {R"({"requestId":"ab","appId":"wx-1","mode":"bind","production":false,"fastLogin":true})",
       "\"未配置微信登录 AppID\"\n"},
      // Nothing open, so focusing only is done at once.
      {R"({"requestId":"ab","appId":"wx1","mode":"sign","production":true,"fastLogin":false,"focusOnly":true})",
       "null\n"},
  };
  for (const auto& c : cases) {
    auto r = invoke({"show_wechat_sign_in_window", c.args});
    EXPECT_EQ(r.out, c.answer) << c.args << r.err;
  }
  EXPECT_EQ(invoke({"close_wechat_sign_in_window", R"({"requestId":""})"}).out,
            "\"无效的微信授权请求\"\n");
  // Closing a window that is not open succeeds.
  EXPECT_EQ(invoke({"close_wechat_sign_in_window", R"({"requestId":"ab"})"}).out, "null\n");
}

}  // namespace
