// Test helper: DISPLAY set to another X server (a private Xvfb) for the life of the object, so
// that everything the test opens without naming a display goes there.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace brisko::testing {

class DisplayOverride {
 public:
  explicit DisplayOverride(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayOverride() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  DisplayOverride(const DisplayOverride&) = delete;
  DisplayOverride& operator=(const DisplayOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace brisko::testing
