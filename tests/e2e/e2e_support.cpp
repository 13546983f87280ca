/*
 * Runs background processes, speaks HTTP and WebDriver, and serves a small page for the end-to-end
 * tests. Most waiting goes through wait_until: for a child to end, for a bus socket to appear, for
 * a page to settle. WebDriver builds JSON requests and sends them through http; start must succeed
 * before command, go or execute, because the session id it stores is part of their URLs.
 * PrivateBus keeps its daemon in a Child, so destroying the bus stops the process, while
 * ForeignSite answers from a thread of its own.
 */
#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/process.h"

extern char** environ;

namespace brisko::e2e {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output) {
  // The child inherits this process's environment with env laid over it. The map keeps one value
  // per name, so an entry of env replaces the inherited one instead of appearing beside it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These pointers refer into env_strings, so that vector must be complete first: a later
  // push_back could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output is opened before it is duplicated onto standard error, so both go to the same
  // file. Appending keeps what an earlier child wrote there.
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // After a failed spawn, pid_ is -1: running() is then false, wait_for returns nullopt at once
  // and stop sends no signal.
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  stop();
}

bool Child::running() {
  if (pid_ < 0 || status_) return false;
  int status = 0;
  // This call also reaps the child, after which its pid may be reused. The stored status_ stops
  // later calls from waiting on or signalling that pid.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Death by a signal is reported as shells do: SIGTERM is 15, so the status becomes 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  // The result can be ignored, since running() fills status_ as soon as it sees the end; on
  // time-out it is still empty.
  wait_until(timeout, [&] { return !running(); });
  return status_;
}

void Child::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (!wait_for(std::chrono::seconds(60))) {
    kill(pid_, SIGKILL);
    // Waiting again after SIGKILL lets running() reap the child, so it does not remain as a
    // zombie.
    wait_for(std::chrono::seconds(60));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The check comes before the deadline test, so it runs at least once even with a zero timeout.
    // A slow check can carry the call past the timeout, as it is not interrupted.
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address asks the kernel to choose a port, which getsockname then reads
  // back. The socket is closed so that the caller's child can bind that number.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // curl treats any count other than the one it offered as a write error and aborts the transfer.
  return size * count;
}
}  // namespace

HttpReply http(const std::string& method, const std::string& url,
               const std::optional<nlohmann::json>& body, std::chrono::seconds timeout) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  std::string response;
  // curl does not copy CURLOPT_POSTFIELDS, so payload has to live until the transfer is over.
  std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // Without exceptions, text that is not JSON gives a discarded value; callers therefore test
    // is_object() before looking inside. After a transport error, status stays 0 and body null.
    reply.body = nlohmann::json::parse(response, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

bool WebDriver::ready() {
  auto r = http("GET", base_ + "/status", std::nullopt, std::chrono::seconds(2));
  return r.error.empty() && r.status == 200;
}

std::optional<std::string> WebDriver::start(const std::string& binary,
                                            const std::vector<std::string>& args) {
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  // A program that does not allow automation leaves the request unanswered: bounded wait.
  auto r = http("POST", base_ + "/session", caps, std::chrono::seconds(60));
  if (!r.error.empty()) return "new session: " + r.error;
  if (r.status != 200 || !r.body.is_object()) return "new session: " + r.body.dump();
  session_ = r.body["value"].value("sessionId", "");
  if (session_.empty()) return "new session: no id in " + r.body.dump();
  return std::nullopt;
}

void WebDriver::quit() {
  // Nothing is sent when start did not succeed or quit has already run.
  if (session_.empty()) return;
  http("DELETE", base_ + "/session/" + session_, std::nullopt, std::chrono::seconds(20));
  session_.clear();
}

// Returns null on failure, but a script may also return null, so only error tells the two apart.
// Success clears error, which lets a caller reuse one string over several calls.
nlohmann::json WebDriver::command(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body, std::string* error) {
  auto r = http(method, base_ + "/session/" + session_ + path, body, std::chrono::seconds(30));
  if (!r.error.empty()) {
    if (error) *error = r.error;
    return nullptr;
  }
  const nlohmann::json value =
      r.body.is_object() ? r.body.value("value", nlohmann::json()) : nullptr;
  if (r.status != 200) {
    if (error) {
      *error = value.is_object() ? value.value("error", "") + ": " + value.value("message", "")
                                 : r.body.dump();
    }
    return nullptr;
  }
  if (error) error->clear();
  return value;
}

bool WebDriver::go(const std::string& url, std::string* error) {
  using namespace std::chrono_literals;
  // The path the page must show, without query and fragment (none for a URL like about:blank).
  std::string path;
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto slash = url.find('/', scheme + 3);
    path = slash == std::string::npos ? "/"
                                      : url.substr(slash, url.find_first_of("?#", slash) - slash);
  }
  const bool ours = url.starts_with("brisko://");
  std::string e;
  // A load the program starts by itself at the same moment (its first page) can replace the
  // one asked for: the page counts as opened once it shows the path, is complete, has the
  // bridge when it is one of ours, and still shows the path a moment later.
  for (int attempt = 0; attempt < 3; ++attempt) {
    e.clear();
    command("POST", "/url", nlohmann::json{{"url", url}}, &e);
    if (!e.empty()) break;
    const auto settled = [&] {
      // A script can fail while one page replaces another. That counts as not settled yet: execute
      // returns null, which is not equal to true, and polling goes on.
      std::string ignored;
      const nlohmann::json at = execute(
          "return document.readyState === 'complete' &&"
          " (!arguments[0] || location.pathname === arguments[0]) &&"
          " (!arguments[1] || !!window.__BRISKO__);",
          nlohmann::json::array({path, ours}), &ignored);
      return at == true;
    };
    if (!wait_until(60s, settled)) continue;
    std::this_thread::sleep_for(300ms);
    if (settled()) break;
  }
  if (error) *error = e;
  return e.empty();
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args,
                                  std::string* error) {
  return command("POST", "/execute/sync", nlohmann::json{{"script", script}, {"args", args}},
                 error);
}

nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args,
                                        std::string* error) {
  return command("POST", "/execute/async", nlohmann::json{{"script", script}, {"args", args}},
                 error);
}

ForeignSite::ForeignSite(std::string html) : html_(std::move(html)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Listening begins before the thread starts, so a client may connect as soon as the constructor
  // returns; the kernel queues it until accept.
  listen(fd_, 16);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets an idle thread notice stop_, since nothing else wakes it.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd pc{c, POLLIN, 0};
      // The request is read but not parsed, as the answer is the same for any path. A client that
      // sends nothing holds up the others for at most 2 s here.
      if (poll(&pc, 1, 2000) > 0) (void)read(c, buf, sizeof buf);
      const std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Content-Length: " +
          std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
      (void)write(c, resp.data(), resp.size());
      close(c);
    }
  });
}

ForeignSite::~ForeignSite() {
  stop_ = true;
  // The thread uses fd_ until it ends, so the join has to come before the close.
  thread_.join();
  close(fd_);
}

// address_ is declared before daemon_ and so is initialized first, which the daemon's arguments
// rely on. With --nofork the daemon stays the direct child, the process that Child can stop.
PrivateBus::PrivateBus(const std::filesystem::path& folder)
    : address_("unix:path=" + (folder / "bus").string()),
      daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {},
              folder / "dbus.log") {
  const auto socket = folder / "bus";
  ready_ = wait_until(std::chrono::seconds(60), [&] { return std::filesystem::exists(socket); });
}

testing::RunOutput xdotool_search(const std::vector<std::string>& args,
                                  const std::string& display) {
  std::vector<std::string> argv;
  if (!display.empty()) argv = {"env", "DISPLAY=" + display};
  argv.insert(argv.end(), {"xdotool", "search"});
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOutput r;
  // Retries follow at once, up to 50 runs; if the last still meets the X error, its partial answer
  // is returned.
  for (int attempt = 0; attempt < 50; ++attempt) {
    r = testing::run(argv);
    if (r.err.find("X Error of failed request") == std::string::npos) break;
  }
  return r;
}

std::vector<std::string> windows_named(const std::string& title, bool only_visible) {
  std::vector<std::string> args;
  if (only_visible) args.push_back("--onlyvisible");
  // xdotool matches names as a regular expression; the anchors keep a search for Editor from
  // finding Editor 2.
  args.insert(args.end(), {"--name", "^" + title + "$"});
  auto r = xdotool_search(args);
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

}  // namespace brisko::e2e
