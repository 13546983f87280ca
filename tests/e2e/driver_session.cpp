// The program of a test suite, started once through WebKitWebDriver.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/e2e_support.h"
#include "tests/support/services.h"

namespace brisko::e2e {

// Starts one WebKitWebDriver child under dir and opens a session in it that runs the program; both
// come back as owning raw pointers. Failure is not thrown: error is filled while driver and wd
// stay set, so end_driver_session is due after a failed start too. It quits the session while the
// driver can still answer, then deletes both. invoke_in_page needs a page that has
// window.__BRISKO__, so load one with go first.
DriverSession start_driver_session(const std::filesystem::path& dir,
                                   const std::map<std::string, std::string>& extra_env) {
  using namespace std::chrono_literals;
  DriverSession session;
  const auto config = dir / "config";
  mark_later_start(config);
  const int port = free_port();
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", config.string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()}};
  // insert leaves existing keys alone, so extra_env can add variables but cannot redirect the two
  // XDG folders set above.
  env.insert(extra_env.begin(), extra_env.end());
  session.driver =
      new Child({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, dir / "driver.log");
  session.wd = new WebDriver(port);
  WebDriver* wd = session.wd;
  if (!wait_until(60s, [wd] { return wd->ready(); })) {
    session.error = "WebKitWebDriver did not answer: " + read_file(dir / "driver.log");
    return session;
  }
  if (auto e = wd->start((testing::build_dir() / "brisko_ravo").string(), {"--automation"})) {
    session.error = *e + "\n" + read_file(dir / "driver.log");
  }
  return session;
}

void end_driver_session(DriverSession& session, const std::filesystem::path& dir) {
  if (session.wd != nullptr) session.wd->quit();
  if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
    std::fprintf(stderr, "---- driver and program output ----\n%s\n",
                 read_file(dir / "driver.log").c_str());
  }
  delete session.wd;
  delete session.driver;
  session = DriverSession{};
}

nlohmann::json invoke_in_page(WebDriver& wd, const std::string& command,
                              const nlohmann::json& args) {
  std::string error;
  // WebDriver appends its completion callback after the given arguments: with command and args at
  // 0 and 1, it is arguments[2]. A rejected promise is a normal reply with err, not an entry in
  // error.
  nlohmann::json reply = wd.execute_async(
      "const done = arguments[2];"
      "window.__BRISKO__.invoke(arguments[0], arguments[1]).then((v) => done({ok: v}),"
      " (e) => done({err: String(e && e.message !== undefined ? e.message : e)}));",
      nlohmann::json::array({command, args}), &error);
  EXPECT_TRUE(error.empty()) << command << ": " << error;
  return reply;
}

}  // namespace brisko::e2e
