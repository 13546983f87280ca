// Helpers of the end-to-end tests: a child process in the background, a WebDriver client and a
// one-page HTTP server on 127.0.0.1 standing for a foreign site.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace brisko::e2e {

// A child process whose output goes to a file; killed (SIGTERM, then SIGKILL) when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end; its exit status, or nullopt on time-out.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::filesystem::path& path);
// Polls `check` every 50 ms until it is true or `timeout` passed.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& check);
int free_port();

// A private D-Bus session bus in `folder` (socket "bus"), so a test's single-instance name and
// tray are its own. `ready()` is false when the daemon did not come up.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  Child daemon_;
  bool ready_ = false;
};

// Top-level windows with exactly this title (xdotool ids); visible ones only when asked.
// `xdotool search ARGS...` on `display` (empty: DISPLAY). A window that goes away while xdotool
// walks the window tree ends it with an X error and a partial answer (on a busy screen that
// happens often); the search is then made again over the tree as it is by then.
testing::RunOutput xdotool_search(const std::vector<std::string>& args,
                                  const std::string& display = {});
std::vector<std::string> windows_named(const std::string& title, bool only_visible);

struct HttpReply {
  long status = 0;
  nlohmann::json body;
  std::string error;  // transport error
};
HttpReply http(const std::string& method, const std::string& url,
               const std::optional<nlohmann::json>& body, std::chrono::seconds timeout);

// WebDriver session against WebKitWebDriver.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  bool ready();
  // Starts a session for `binary`; the error text on failure.
  std::optional<std::string> start(const std::string& binary, const std::vector<std::string>& args);
  void quit();
  // The value of a command, or the error reply's message in `error`.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const std::optional<nlohmann::json>& body, std::string* error = nullptr);
  bool go(const std::string& url, std::string* error = nullptr);
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array(),
                         std::string* error = nullptr);
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array(),
                               std::string* error = nullptr);
  const std::string& session() const { return session_; }

 private:
  std::string base_;
  std::string session_;
};

// Serves one HTML page for every request, on 127.0.0.1:port().
class ForeignSite {
 public:
  explicit ForeignSite(std::string html);
  ~ForeignSite();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string html_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The program started once for a whole test suite through WebKitWebDriver, with its folders in
// `dir` and marked as a later start (the first launch's restart would end the driver's session).
// `extra_env` is added to the program's environment. `error` is empty when the session runs.
struct DriverSession {
  Child* driver = nullptr;
  WebDriver* wd = nullptr;
  std::string error;
};
DriverSession start_driver_session(const std::filesystem::path& dir,
                                   const std::map<std::string, std::string>& extra_env = {});
// Ends the session; prints the driver's and program's output when a test of the suite failed.
void end_driver_session(DriverSession& session, const std::filesystem::path& dir);

// Invokes a command in the driver's current page: {"ok": value} or {"err": text}, the text being
// an error's message or what the page's promise was rejected with.
nlohmann::json invoke_in_page(WebDriver& wd, const std::string& command,
                              const nlohmann::json& args = nlohmann::json::object());

// Marks the program's folder under `config` (its XDG_CONFIG_HOME) as that of a later start: no
// first-launch restart, and a capture engine known to work.
inline void mark_later_start(const std::filesystem::path& config) {
  const auto folder = config / "brisko-ravo";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".first_launch_completed") << "First launch completed";
  std::ofstream(folder / ".capture_engine_status") << "supported";
}

}  // namespace brisko::e2e
