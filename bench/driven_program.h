// The program under WebKitWebDriver for a benchmark run, through the end-to-end tests' client,
// with its folders in `dir` marked as a later start (the first launch's restart would end the
// driver's session).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace brisko::bench {

struct DrivenProgram {
  std::unique_ptr<e2e::Child> driver;
  std::unique_ptr<e2e::WebDriver> wd;
};

// The running program, or nullopt when the driver did not answer or could not start it (its
// reason on the standard error).
inline std::optional<DrivenProgram> drive_program(const std::string& program,
                                                  const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  e2e::mark_later_start(dir / "config");
  const int port = e2e::free_port();
  DrivenProgram p;
  p.driver = std::make_unique<e2e::Child>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
      std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir / "config").string()},
                                         {"XDG_DATA_HOME", (dir / "data").string()}},
      dir / "driver.log");
  p.wd = std::make_unique<e2e::WebDriver>(port);
  e2e::WebDriver& wd = *p.wd;
  if (!e2e::wait_until(10s, [&] { return wd.ready(); })) return std::nullopt;
  if (auto e = wd.start(program, {"--automation"})) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return std::nullopt;
  }
  return p;
}

}  // namespace brisko::bench
