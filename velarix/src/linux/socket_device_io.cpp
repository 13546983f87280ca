// The device system on Linux: the virtual-display driver is a process that serves the request
// protocol on a Unix-domain socket, and publishes itself in a device folder (the environment
// variable VELARIX_DEVICE_DIR, else /run/velarix):
//
//   interfaces/<interface class>/<entry>       one socket per device interface, in name order
//   devices/<node>/class                       the device's class
//   devices/<node>/hardware_id                 the hardware-id property: texts, each ending in NUL
//   devices/<node>/hardware_id_type            its type (1 a text, 7 a list); 7 when absent
//   devices/<node>/status                      "<flags> <problem code>" (C number syntax)
//   display                                    lines "adapter <device name>" and, under each,
//                                              "monitor <state flags> <device id>"
//
// Requests on one connection may be in flight from several threads; whichever waiting thread
// finds the socket free reads it and hands each answer to the request with its id.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "velarix/src/device_io.h"
#include "velarix/src/protocol.h"

namespace velarix::device_io {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one reader polls before it lets another waiting request look at its own deadline.
constexpr std::chrono::milliseconds kReadSlice{50};

fs::path device_folder() {
  const char* dir = std::getenv("VELARIX_DEVICE_DIR");
  return (dir != nullptr && *dir != '\0') ? fs::path(dir) : fs::path("/run/velarix");
}

// The folder's files are short texts (the display list grows by one line per monitor); a file
// longer than this is not the driver's and is not read.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// How many timed-out requests keep waiting for a late success answer; the oldest is forgotten.
constexpr std::size_t kMaxAbandoned = 64;

// A regular file's whole text, or none. A device, a FIFO or a socket put in a file's place is
// refused without reading it (the open does not wait for a FIFO's writer).
std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return all;
    if (all.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return std::nullopt;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// The sorted entry names of a folder: empty when it does not exist, none when it cannot be read.
std::optional<std::vector<std::string>> folder_entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::vector<std::string>{};
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Wakes every waiting request; they fail.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

  RequestOutcome request(std::uint32_t code, std::span<const std::uint8_t, 32> input,
                         std::span<std::uint8_t> output, std::chrono::milliseconds timeout,
                         LateSuccess late);

 private:
  struct Pending {
    bool done = false;
    std::int32_t status = 0;
    std::array<std::uint8_t, protocol::kOutputSize> output{};
  };

  enum class Sent { Whole, Nothing, Broken };
  // Writes one frame before `deadline`, or nothing; a frame cut short breaks the stream.
  Sent send_frame(const std::uint8_t* data, std::size_t size, Clock::time_point deadline);
  // Reads what has arrived (waiting at most `wait`) and hands out whole answers; then tells the
  // late successes. Called with `reading_` set and `mutex_` not held.
  void read_answers(std::chrono::milliseconds wait);

  const int fd_;
  std::atomic<std::uint32_t> next_id_{1};
  // One frame at a time on the socket: `writing_` is the turn, taken under `write_mutex_`. A
  // sender waiting behind one stuck on a driver that stopped reading gives up at its own
  // deadline.
  std::mutex write_mutex_;
  std::condition_variable write_turn_;
  bool writing_ = false;
  std::mutex mutex_;  // guards pending_, abandoned_, reading_, broken_, unread_
  std::condition_variable answered_;
  std::map<std::uint32_t, Pending> pending_;
  // Timed-out requests whose late success someone wants to hear of, by id.
  std::map<std::uint32_t, LateSuccess> abandoned_;
  bool reading_ = false;
  bool broken_ = false;
  std::vector<std::uint8_t> unread_;
};

Connection::Sent Connection::send_frame(const std::uint8_t* data, std::size_t size,
                                        Clock::time_point deadline) {
  {
    std::unique_lock lock(write_mutex_);
    if (!write_turn_.wait_until(lock, deadline, [this] { return !writing_; })) return Sent::Nothing;
    writing_ = true;
  }
  struct Turn {
    Connection& c;
    ~Turn() {
      {
        std::lock_guard lock(c.write_mutex_);
        c.writing_ = false;
      }
      c.write_turn_.notify_one();
    }
  } turn{*this};
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = Clock::now();
      if (now >= deadline) return done == 0 ? Sent::Nothing : Sent::Broken;
      pollfd p{fd_, POLLOUT, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return Sent::Broken;
      continue;
    }
    return Sent::Broken;
  }
  return Sent::Whole;
}

void Connection::read_answers(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
  std::vector<std::uint8_t> got;
  bool hung_up = false;
  if (ready > 0) {
    std::uint8_t buffer[512];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        got.insert(got.end(), buffer, buffer + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) hung_up = true;
      break;
    }
  } else if (ready < 0 && errno != EINTR) {
    hung_up = true;
  }
  std::vector<std::pair<LateSuccess, std::array<std::uint8_t, protocol::kOutputSize>>> late;
  {
    std::lock_guard guard(mutex_);
    unread_.insert(unread_.end(), got.begin(), got.end());
    std::size_t used = 0;
    while (unread_.size() - used >= protocol::kAnswerSize) {
      protocol::Answer a = protocol::decode_answer(unread_.data() + used);
      used += protocol::kAnswerSize;
      auto it = pending_.find(a.id);
      if (it == pending_.end() || it->second.done) {
        // Nobody waits for it any more (its request timed out): dropped, unless a success
        // was asked to be told.
        if (auto was = abandoned_.find(a.id); was != abandoned_.end()) {
          if (a.status == 0) late.emplace_back(std::move(was->second), a.output);
          abandoned_.erase(was);
        }
        continue;
      }
      it->second.done = true;
      it->second.status = a.status;
      it->second.output = a.output;
    }
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(used));
    if (hung_up) broken_ = true;
    reading_ = false;
    answered_.notify_all();
  }
  for (auto& [tell, output] : late) tell(output);
}

RequestOutcome Connection::request(std::uint32_t code, std::span<const std::uint8_t, 32> input,
                                   std::span<std::uint8_t> output,
                                   std::chrono::milliseconds timeout, LateSuccess late) {
  protocol::Request r;
  r.id = next_id_.fetch_add(1);
  r.code = code;
  r.output_size = static_cast<std::uint32_t>(std::min(output.size(), protocol::kOutputSize));
  std::copy(input.begin(), input.end(), r.input.begin());
  {
    std::lock_guard guard(mutex_);
    if (broken_) return RequestOutcome::Failed;
    pending_[r.id] = Pending{};
  }
  auto frame = protocol::encode(r);
  const auto deadline = Clock::now() + timeout;
  const Sent sent = send_frame(frame.data(), frame.size(), deadline);
  if (sent == Sent::Broken) shut();
  std::unique_lock lock(mutex_);
  if (sent == Sent::Nothing) {
    // The driver never got it: nothing can come late.
    pending_.erase(r.id);
    return RequestOutcome::TimedOut;
  }
  if (sent == Sent::Broken) {
    pending_.erase(r.id);
    broken_ = true;
    answered_.notify_all();
    return RequestOutcome::Failed;
  }
  for (;;) {
    auto it = pending_.find(r.id);
    if (it->second.done) {
      Pending p = it->second;
      pending_.erase(it);
      if (p.status != 0) return RequestOutcome::Failed;
      std::copy_n(p.output.begin(), r.output_size, output.begin());
      return RequestOutcome::Completed;
    }
    if (broken_) {
      pending_.erase(it);
      return RequestOutcome::Failed;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      pending_.erase(it);
      if (late) {
        abandoned_[r.id] = std::move(late);
        if (abandoned_.size() > kMaxAbandoned) abandoned_.erase(abandoned_.begin());
      }
      return RequestOutcome::TimedOut;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      read_answers(std::min(left, kReadSlice));
      lock.lock();
    } else {
      answered_.wait_until(lock, std::min(deadline, now + kReadSlice));
    }
  }
}

class SocketDeviceSystem final : public DeviceSystem {
 public:
  std::optional<std::vector<InterfaceEntry>> interfaces(
      const std::string& interface_class) override {
    fs::path folder = device_folder() / "interfaces" / interface_class;
    auto names = folder_entries(folder);
    if (!names) return std::nullopt;
    std::vector<InterfaceEntry> list;
    for (const auto& name : *names) {
      std::string path = (folder / name).string();
      // A path that does not fit a socket address cannot name a device.
      if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        list.emplace_back(std::nullopt);
      } else {
        list.emplace_back(std::move(path));
      }
    }
    return list;
  }

  Handle open(const std::string& device_path) override {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidHandle;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (device_path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return kInvalidHandle;
    }
    std::memcpy(addr.sun_path, device_path.c_str(), device_path.size() + 1);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return kInvalidHandle;
    }
    std::lock_guard guard(mutex_);
    Handle h = next_handle_++;
    open_[h] = std::make_shared<Connection>(fd);
    return h;
  }

  void close(Handle handle) override {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard guard(mutex_);
      auto it = open_.find(handle);
      if (it == open_.end()) return;
      c = std::move(it->second);
      open_.erase(it);
    }
    c->shut();
  }

  RequestOutcome request(Handle handle, std::uint32_t code, std::span<const std::uint8_t, 32> input,
                         std::span<std::uint8_t> output, std::chrono::milliseconds timeout,
                         LateSuccess late) override {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard guard(mutex_);
      auto it = open_.find(handle);
      if (it == open_.end()) return RequestOutcome::InvalidHandle;
      c = it->second;
    }
    return c->request(code, input, output, timeout, std::move(late));
  }

  std::optional<std::vector<std::uint32_t>> devices(const std::string& device_class) override {
    auto names = folder_entries(device_folder() / "devices");
    if (!names) return std::nullopt;
    std::vector<std::uint32_t> nodes;
    for (const auto& name : *names) {
      char* end = nullptr;
      unsigned long node = std::strtoul(name.c_str(), &end, 10);
      if (name.empty() || *end != '\0' || node > 0xFFFFFFFFul) continue;
      auto cls = read_file(node_folder(static_cast<std::uint32_t>(node)) / "class");
      if (!cls || trimmed(*cls) != device_class) continue;
      nodes.push_back(static_cast<std::uint32_t>(node));
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }

  std::optional<PropertyValue> hardware_id(std::uint32_t node) override {
    fs::path dir = node_folder(node);
    auto bytes = read_file(dir / "hardware_id");
    if (!bytes) return std::nullopt;
    PropertyValue v{7, std::move(*bytes)};
    if (auto type = read_file(dir / "hardware_id_type"))
      v.type = static_cast<std::uint32_t>(std::strtoul(type->c_str(), nullptr, 0));
    return v;
  }

  std::optional<NodeStatus> node_status(std::uint32_t node) override {
    auto text = read_file(node_folder(node) / "status");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string flags, problem;
    if (!(in >> flags >> problem)) return std::nullopt;
    return NodeStatus{static_cast<std::uint32_t>(std::strtoul(flags.c_str(), nullptr, 0)),
                      static_cast<std::uint32_t>(std::strtoul(problem.c_str(), nullptr, 0))};
  }

  std::vector<DisplayAdapter> display_adapters() override {
    std::vector<DisplayAdapter> adapters;
    auto text = read_file(device_folder() / "display");
    if (!text) return adapters;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "adapter") {
        DisplayAdapter a;
        in >> std::ws;
        std::getline(in, a.device_name);
        adapters.push_back(std::move(a));
      } else if (kind == "monitor" && !adapters.empty()) {
        std::string flags;
        DisplayMonitor m;
        in >> flags >> std::ws;
        std::getline(in, m.device_id);
        m.state_flags = static_cast<std::uint32_t>(std::strtoul(flags.c_str(), nullptr, 0));
        adapters.back().monitors.push_back(std::move(m));
      }
    }
    return adapters;
  }

 private:
  static fs::path node_folder(std::uint32_t node) {
    return device_folder() / "devices" / std::to_string(node);
  }
  static std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  }

  std::mutex mutex_;  // guards next_handle_ and open_
  Handle next_handle_ = 1;
  std::map<Handle, std::shared_ptr<Connection>> open_;
};

}  // namespace

DeviceSystem& system_devices() {
  static SocketDeviceSystem devices;
  return devices;
}

}  // namespace velarix::device_io
