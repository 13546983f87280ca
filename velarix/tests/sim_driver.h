// Runs the simulated virtual-display driver in a fresh device folder for one test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velarix::testing {

class SimDriver {
 public:
  // Starts the driver with extra arguments and waits until its folder is published.
  explicit SimDriver(const std::vector<std::string>& args = {});
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  const std::string& dir() const { return dir_; }
  bool running() const;
  // Sends one control line; returns the driver's answer ("ok" or "error ...").
  std::string control(const std::string& line);
  // The frames received so far, one hex string (96 digits) each, in order.
  std::vector<std::string> requests() const;
  // Ends the driver at once (as if it vanished).
  void kill();

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The hex form of a request's control code, as it sits in a logged frame (bytes 4..7).
std::string code_of(const std::string& frame_hex);

}  // namespace velarix::testing
