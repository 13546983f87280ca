// Small helpers for tests that run outside programs (ffprobe, brisko-invoke, pactl).
#pragma once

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

// ffprobe -show_streams -show_format -of json on a file; null on failure.
nlohmann::json ffprobe(const std::string& path);

// Processes starting and ending as fast as they can while it lives, so that readers of /proc
// meet processes that vanish under them. `also` (optional) runs in the loop too, for example to
// start short sound streams.
class ProcessChurn {
 public:
  explicit ProcessChurn(std::function<void()> also = {});
  ~ProcessChurn();
  ProcessChurn(const ProcessChurn&) = delete;
  ProcessChurn& operator=(const ProcessChurn&) = delete;
  std::size_t processes() const { return count_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> count_{0};
  std::thread forks_;
  std::thread forks2_;
  std::thread also_;
};

}  // namespace brisko::testing
