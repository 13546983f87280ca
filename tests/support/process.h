// Small helpers for tests that run outside programs (ffprobe, brisko-invoke, pactl).
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brisko::testing {

struct RunOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell), feeding `input` to its standard input, and captures both outputs.
RunOutput run(const std::vector<std::string>& argv, const std::string& input = {});

// The replies brisko-invoke printed, one JSON value a line (empty lines passed over).
std::vector<nlohmann::json> reply_lines(const std::string& out);

// Whether the process `pid` has ended (gone, or a zombie no one has reaped yet).
bool process_ended(pid_t pid);

// ffprobe -show_streams -show_format -of json on a file; null on failure.
nlohmann::json ffprobe(const std::string& path);

// Processes starting and ending as fast as they can while it lives, so that readers of /proc
// meet processes that vanish under them. The processes are children of two small shells of
// their own, not of this process: a test process that forked all the time would hold its own
// memory map locked for every fork (and copy its pages on write after each), slowing every other
// thread of the program under test in a way no user's machine does. `also` (optional) runs in a
// loop on a thread of this process too, for example to start short sound streams.
class ProcessChurn {
 public:
  explicit ProcessChurn(std::function<void()> also = {});
  ~ProcessChurn();
  ProcessChurn(const ProcessChurn&) = delete;
  ProcessChurn& operator=(const ProcessChurn&) = delete;
  // Processes that have started and ended so far.
  std::size_t processes() const { return count_.load(); }
  // Waits (up to a minute) until `n` processes have started and ended; false when they did not.
  bool wait_for(std::size_t n) const;

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> count_{0};
  std::vector<pid_t> shells_;
  std::vector<std::thread> readers_;
  std::thread also_;
};

}  // namespace brisko::testing
