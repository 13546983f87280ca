// brisko-invoke running beside a test and fed one line at a time, so that the test waits for
// what the program does (a reply, an event, a log line, a file) instead of sleeping for a time
// that a busy machine may not keep to. Every wait ends as soon as its condition holds.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/process.h"
#include "tests/support/services.h"

namespace brisko::testing {

class InvokeSession {
 public:
  // Far beyond what anything a test waits for takes, also on a loaded machine.
  static constexpr std::chrono::seconds kWait{60};

  explicit InvokeSession(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{(build_dir() / "brisko-invoke").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::SpawnOptions options;
    options.stdin_mode = process::StdinMode::Pipe;
    options.stdout_to = process::Lines{[this](std::string_view line) {
      if (line.empty()) return;
      {
        std::lock_guard lock(mutex_);
        replies_.push_back(nlohmann::json::parse(line, nullptr, false));
      }
      changed_.notify_all();
    }};
    options.stderr_to = process::Lines{[this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        err_.append(line).push_back('\n');
      }
      changed_.notify_all();
    }};
    auto child = process::Child::spawn(argv, std::move(options));
    if (child) {
      child_.emplace(std::move(*child));
    } else {
      error_ = child.error();
    }
  }
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  bool started() const { return child_.has_value(); }
  const std::string& error() const { return error_; }

  // Sends a line ("COMMAND JSON") and waits for the next reply ({"ok": ...} or {"error": ...});
  // the replies come in the order of the lines.
  nlohmann::json line(const std::string& text) {
    send(text);
    return next_reply();
  }
  nlohmann::json call(const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object()) {
    return line(command + " " + args.dump());
  }
  // The next reply not yet taken; null when none came within the wait.
  nlohmann::json next_reply() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return !replies_.empty(); })) return nullptr;
    nlohmann::json reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  // Sends a line without waiting for its reply.
  void send(const std::string& text) {
    if (child_) (void)child_->write_stdin(text + "\n");
  }

  // Waits until the standard error (events and log records) holds `text`.
  bool wait_for_err(std::string_view text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return err_.find(text) != std::string::npos; });
  }
  // Waits until `condition` holds, looking again every 50 ms.
  template <class Condition>
  bool wait_until(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // Ends the lines and waits for the tool to finish what still runs (a recording is finished,
  // not cut off); its exit code, or nullopt when it did not end.
  std::optional<int> finish() {
    if (!child_) return std::nullopt;
    child_->close_stdin();
    auto status = child_->wait_for(std::chrono::seconds(180));
    if (!status) return std::nullopt;
    return status->signal == 0 ? status->code : -1;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> replies_;
  std::string err_;
  std::string error_;
  // Last: it is destroyed (the tool killed if it still runs, its readers ended) first.
  std::optional<process::Child> child_;
};

}  // namespace brisko::testing
