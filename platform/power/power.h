// Locking the screen and switching the machine off, for the after-recording actions of the
// scheduled tasks.
//
// The backend on Linux is logind over the system D-Bus: the session of this process is locked
// with its Session.Lock (the desktop's screen saver over the session bus when logind has no
// session for us), and the machine is powered off with Manager.PowerOff. Both requests return as
// soon as they are sent; what the machine does then is not awaited.
//
// Tests install the recording backend (or set BRISKO_POWER_RECORD to a file, which a program
// started by a test then uses): it only notes each request. The logind backend refuses to act
// while the private test services run (BRISKO_TEST_SERVICES or BRISKO_SERVICES_DIR set), so a
// test can never lock or switch off the machine it runs on.
//
// Callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::power {

class Backend {
 public:
  virtual ~Backend() = default;
  // Locks the screen of the user's session. The error is the system's text.
  virtual Status lock_screen() = 0;
  // Asks for the machine to be powered off. The error is the system's text.
  virtual Status power_off() = 0;
};

// The installed backend; the first call installs the default one (the recording backend when
// BRISKO_POWER_RECORD names a file, else logind).
std::shared_ptr<Backend> backend();
// Replaces the backend; null goes back to the default. Returns the one installed before.
std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend);

Status lock_screen();
Status power_off();

// Notes each request and does nothing else. With a file, each request also appends one line
// "lock_screen <unix ms>" or "power_off <unix ms>" to it (for a test that reads what a child
// program asked for).
class RecordingBackend : public Backend {
 public:
  enum class Request { LockScreen, PowerOff };
  struct Call {
    Request request;
    std::uint64_t at_ms;
  };

  RecordingBackend() = default;
  explicit RecordingBackend(std::filesystem::path file) : file_(std::move(file)) {}

  Status lock_screen() override { return note(Request::LockScreen); }
  Status power_off() override { return note(Request::PowerOff); }

  std::vector<Call> calls() const;
  // Makes the next requests fail with this text (none: succeed again).
  void fail_with(std::optional<std::string> error);

 private:
  Status note(Request request);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::filesystem::path> file_;
  std::optional<std::string> error_;
};

// The logind backend (platform/power/linux).
std::shared_ptr<Backend> make_logind_backend();

// True while the private test services run.
bool under_test_services();

}  // namespace brisko::power
