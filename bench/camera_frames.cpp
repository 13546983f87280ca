// The camera overlay's frame path: the test-pattern camera at 30 frames per second through the
// feed (grab, RGBA decoding), the forwarder (square crop) and the WebSocket service to one
// client of the application's origin, for a while at each size. Reports frames delivered
// against frames made, the time from a frame being made to its message arriving (median and
// 99th percentile), and the CPU of the feed thread (with the part spent drawing the test
// picture, which a real camera does not cost).
//   bench_camera [seconds per size, default 20]
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/runtime.h"
#include "platform/camera/generator.h"
#include "src/camera/feed.h"
#include "src/camera/websocket.h"

namespace cam = brisko::platform::camera;
namespace c = brisko::camera;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Nearest-rank percentile with p from 0 to 1, sorting its own copy of the values. For ten values,
// p = 0.5 gives 0.5 * 9 + 0.5 = 5, so the upper of the two middle ones, and p = 0.99 gives 9.41,
// cut to index 9, the largest. No values give 0, so a 0 ms latency in the table can also mean that
// nothing was matched.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// User plus system time of all threads together, so it includes the reading client and the drawing
// of the test picture.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU fields are CPU seconds per second of the run, so 1.0 is one core kept busy; main
// multiplies them by 100 for printing.
struct Row {
  uint32_t width, height;
  uint32_t made = 0, delivered = 0, missing = 0;
  double median_ms = 0, p99_ms = 0;
  double feed_cpu = 0, drawing_cpu = 0, process_cpu = 0;
};

Row run(uint32_t w, uint32_t h, std::chrono::seconds length, c::GlobalWebSocketManager& service) {
  Row row{w, h};
  const std::string name = "Bench Cam " + std::to_string(w) + "x" + std::to_string(h);
  cam::set_generator_cameras({{name, {{w, h, cam::FrameFormat::Yuyv, 30}}}});
  std::mutex mutex;
  std::map<uint32_t, Clock::time_point> made;
  // The hook holds references to this function's mutex and map, so it has to be replaced before
  // they go out of scope. The lock is there because frames can be made while the loop below is
  // looking up an earlier one.
  cam::set_frame_made_hook([&](uint32_t n, Clock::time_point t) {
    std::lock_guard lock(mutex);
    made[n] = t;
  });

  // The client first, so that the first frames already have a reader.
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), service.port});
  // The origin header belongs to the upgrade request, so the decorator must be set before the
  // handshake.
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
    r.set(beast::http::field::origin, "brisko://localhost");
  }));
  ws.handshake("127.0.0.1:" + std::to_string(service.port), "/" + service.token);
  timeval tv{2, 0};
  setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto feed = c::start_camera_feed(name);
  if (!feed) {
    std::fprintf(stderr, "feed: %s\n", feed.error().c_str());
    std::exit(1);
  }
  c::forward_camera_frames(feed->frames(), service.sender, 1280, 720);
  // Baselines are read once the client is connected and the feed is running, so their setup stays
  // out of the CPU figures.
  const auto cpu0 = cam::generator_threads_cpu_time();
  const auto draw0 = cam::generator_drawing_cpu_time();
  const double proc0 = process_cpu_seconds();

  std::vector<double> latencies;
  std::vector<uint32_t> numbers;
  const auto end = Clock::now() + length;
  beast::flat_buffer buffer;
  while (Clock::now() < end) {
    beast::error_code ec;
    buffer.clear();
    ws.read(buffer, ec);
    // Taken before the message is parsed, so the cost of finding the frame number does not count
    // as latency.
    const auto at = Clock::now();
    if (ec) {
      std::fprintf(stderr, "read: %s\n", ec.message().c_str());
      break;
    }
    const auto* data = static_cast<const uint8_t*>(buffer.data().data());
    const std::size_t size = buffer.size();
    if (size < 12) continue;
    // The last four bytes hold the side of the square picture, lowest byte first: D0 02 00 00 is
    // 208 + 2 * 256 = 720. The same value serves as width and height.
    const uint32_t side = data[size - 4] | (data[size - 3] << 8) | (data[size - 2] << 16) |
                          (static_cast<uint32_t>(data[size - 1]) << 24);
    auto n = cam::read_frame_number(data, side, side);
    if (!n) continue;
    numbers.push_back(*n);
    std::lock_guard lock(mutex);
    // A frame without a recorded making time still counts as delivered but adds no latency.
    if (auto it = made.find(*n); it != made.end()) {
      latencies.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    }
  }
  const double seconds = std::chrono::duration<double>(length).count();
  row.feed_cpu =
      std::chrono::duration<double>(cam::generator_threads_cpu_time() - cpu0).count() / seconds;
  row.drawing_cpu =
      std::chrono::duration<double>(cam::generator_drawing_cpu_time() - draw0).count() / seconds;
  row.process_cpu = (process_cpu_seconds() - proc0) / seconds;
  (void)feed->request_stop();
  feed->wait_ended(3s);
  cam::set_frame_made_hook({});
  beast::error_code ignored;
  ws.next_layer().close(ignored);

  if (!numbers.empty()) {
    // unique drops only neighbouring repeats, hence the sort first. Numbers 5, 6, 6, 9 give 3
    // delivered, 9 - 5 + 1 = 5 made and 2 missing. Frames before the first or after the last one
    // received are not counted as lost.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    row.delivered = static_cast<uint32_t>(numbers.size());
    row.made = numbers.back() - numbers.front() + 1;  // made while the client read
    row.missing = row.made - row.delivered;
  }
  row.median_ms = percentile(latencies, 0.5);
  row.p99_ms = percentile(latencies, 0.99);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 20);
  brisko::runtime::start(4);
  c::GlobalWebSocketManager service;
  if (auto r = c::start_camera_ws_service(service, 0); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf(
      "| camera | frames made | delivered | lost | latency median | latency p99 | feed thread CPU "
      "(of it drawing) | process CPU |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  // The sizes run one after the other against the same service, each with its own client
  // connection and feed.
  for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
    const Row r = run(w, h, length, service);
    std::printf(
        "| %ux%u YUYV 30 fps | %u | %u | %u | %.1f ms | %.1f ms | %.1f %% (%.1f %%) | %.1f %% |\n",
        r.width, r.height, r.made, r.delivered, r.missing, r.median_ms, r.p99_ms, r.feed_cpu * 100,
        r.drawing_cpu * 100, r.process_cpu * 100);
    std::fflush(stdout);
  }
  brisko::runtime::stop();
  return 0;
}
