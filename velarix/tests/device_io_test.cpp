// The Linux device layer against a driver played by the test on a real Unix-domain socket: what
// a driver that stops reading does to the requests of its host.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velarix/src/device_io.h"
#include "velarix/src/protocol.h"

namespace {

namespace fs = std::filesystem;
namespace io = velarix::device_io;
namespace proto = velarix::protocol;
using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A driver's socket in a folder of its own; it accepts one host and reads nothing until told.
struct DeafDriver {
  fs::path dir;
  fs::path path;
  Fd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

  DeafDriver() {
    std::string templ = (fs::temp_directory_path() / "velarix-device-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    path = dir / "device";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.fd, 4), 0);
  }
  ~DeafDriver() { fs::remove_all(dir); }
  int accept() { return ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Bytes that wait unread in the socket for the driver.
int queued(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

io::RequestOutcome update(io::DeviceSystem& devices, io::Handle h,
                          std::chrono::milliseconds timeout) {
  std::array<std::uint8_t, 32> input{};
  return devices.request(h, proto::kUpdate, input, {}, timeout);
}

}  // namespace

TEST(VelarixDeviceIo, ADriverThatStopsReadingHoldsNoRequestPastItsTimeLimit) {
  DeafDriver driver;
  io::DeviceSystem& devices = io::system_devices();
  const io::Handle h = devices.open(driver.path.string());
  ASSERT_TRUE(io::is_valid_handle(h));
  Fd peer{driver.accept()};
  ASSERT_GE(peer.fd, 0);

  // Requests that nobody reads, until the socket takes no more: then a request must still end
  // by its own time limit instead of sitting in its send (and holding every other sender).
  auto filler = std::async(std::launch::async, [&] {
    int unchanged = 0;
    for (int i = 0; i < 100'000 && unchanged < 50; ++i) {
      const int before = queued(peer.fd);
      if (update(devices, h, 1ms) != io::RequestOutcome::TimedOut) return false;
      unchanged = queued(peer.fd) == before ? unchanged + 1 : 0;
    }
    return unchanged >= 50;
  });
  if (filler.wait_for(1min) != std::future_status::ready) {
    devices.close(h);  // wakes the stuck send, so the test can end
    filler.wait();
    FAIL() << "a send to a driver that stopped reading never ended";
  }
  EXPECT_TRUE(filler.get()) << "the socket never filled";
  // A second sender meanwhile gives up at its deadline too.
  EXPECT_EQ(update(devices, h, 200ms), io::RequestOutcome::TimedOut);

  // The driver reads again and answers everything: the stream holds whole frames only, and the
  // next request is answered.
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    std::vector<std::uint8_t> in;
    while (!stop) {
      pollfd p{peer.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.insert(in.end(), buffer, buffer + n);
      while (in.size() >= proto::kRequestSize) {
        const proto::Request r = proto::decode_request(in.data());
        in.erase(in.begin(), in.begin() + proto::kRequestSize);
        const auto answer = proto::encode(proto::Answer{r.id, r.code, 0, {}});
        (void)::send(peer.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  });
  io::RequestOutcome outcome = io::RequestOutcome::TimedOut;
  for (int i = 0; i < 60 && outcome == io::RequestOutcome::TimedOut; ++i) {
    outcome = update(devices, h, 1s);
  }
  EXPECT_EQ(outcome, io::RequestOutcome::Completed);
  stop = true;
  serving.join();
  devices.close(h);
}
