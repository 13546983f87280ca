// A private Xvfb with two monitors side by side, for tests of the screen list: one X screen of
// 3840x1080 split by `xrandr --setmonitor` into LEFT (driven by the output "screen", primary)
// and RIGHT (no output). `-noreset` keeps the monitors after xrandr disconnects.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/private_x.h"
#include "tests/support/process.h"

namespace brisko::testing {

class TwoMonitorX {
 public:
  TwoMonitorX() {
    if (!x_.ok()) return;
    const std::string& display = x_.display();
    auto a = run({"xrandr", "-display", display, "--output", "screen", "--primary"});
    auto b = run(
        {"xrandr", "-display", display, "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"});
    auto c = run({"xrandr", "-display", display, "--setmonitor", "RIGHT",
                  "1920/508x1080/286+1920+0", "none"});
    ok_ = a.exit_code == 0 && b.exit_code == 0 && c.exit_code == 0;
  }
  // The previous $DISPLAY comes back before the server ends.
  ~TwoMonitorX() {
    if (saved_display_) {
      if (saved_display_->empty())
        unsetenv("DISPLAY");
      else
        setenv("DISPLAY", saved_display_->c_str(), 1);
    }
  }
  TwoMonitorX(const TwoMonitorX&) = delete;
  TwoMonitorX& operator=(const TwoMonitorX&) = delete;

  bool ok() const { return ok_; }
  // Ends the server at once, as a crash would; its clients lose their connection.
  void kill_server() { x_.kill_server(); }
  const std::string& display() const { return x_.display(); }
  // Points $DISPLAY at this server until the destructor restores the previous value.
  void use_as_display() {
    const char* old = std::getenv("DISPLAY");
    saved_display_ = old == nullptr ? std::string() : std::string(old);
    setenv("DISPLAY", x_.display().c_str(), 1);
  }

 private:
  PrivateX x_{"3840x1080x24"};
  bool ok_ = false;
  std::optional<std::string> saved_display_;
};

}  // namespace brisko::testing
