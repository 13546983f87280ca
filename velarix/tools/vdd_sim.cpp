// velarix-vdd-sim: a stand-in for the virtual-display driver, which has no Linux version. It
// publishes itself in a device folder as velarix expects, serves the request protocol, keeps its
// monitors, and can be told to fail, delay or never answer a request. Every request it receives
// is logged as one line of hex (the whole frame) to <dir>/requests.log.
//
//   velarix-vdd-sim --dir D [--version 10.12] [--monitors N] [--status "FLAGS PROBLEM"]
//                   [--hardware-id "Root\Parsec\VDA|Root\Parsec"] [--hardware-id-type 7]
//                   [--no-device] [--dead-interface] [--other-monitor "FLAGS ID"]...
//
// Control: connect to <dir>/control and send lines; each is answered "ok" or "error ...":
//   hang CODE | fail CODE | delay CODE MS | normal CODE   how requests of a code are answered
//   answer CODE VALUE                                     answer success with VALUE as output,
//                                                         doing nothing
//   status FLAGS PROBLEM                                  rewrite the device's status
//   vanish                                                drop every connection and exit
// CODE is a control code in C syntax (0x0022E010) or one of add, remove, update, version.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velarix/src/protocol.h"

namespace fs = std::filesystem;
namespace proto = velarix::protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a single-threaded poll loop over two listening sockets, one for requests and one for
// control lines, so the global state needs no lock. A request is cut from its client's buffer,
// decoded and logged, then answered according to the behaviour set for its code: served for real,
// given a fixed result, delayed or left unanswered. Control lines change that behaviour for
// requests handled afterwards. Changes to the monitor set are written back to the display file
// before the answer is sent.
enum class Mode { Normal, Fail, Hang, Delay, Answer };
// How requests of one code are treated. The delay is read only in Delay mode and the output only
// in Answer mode; the defaults mean ordinary service.
struct Behaviour {
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};
  std::uint32_t output = 0;
};

// One accepted connection. The string keeps received bytes that do not yet make a whole line or
// frame, because a stream socket does not preserve message boundaries.
struct Client {
  int fd = -1;
  bool control = false;
  std::string in;
};

// An answer waiting for its time. The frame is already encoded, so the request has taken effect by
// then and only the reply is late.
struct Scheduled {
  Clock::time_point at;
  int fd;
  std::array<std::uint8_t, proto::kAnswerSize> frame;
};

fs::path g_dir;
// A code with no entry here is served normally.
std::map<std::uint32_t, Behaviour> g_behaviour;
// Indexes of the connected monitors, the source from which the display file is rewritten.
std::set<int> g_monitors;
std::vector<std::string> g_other_monitors;
// Major version in the high 16 bits, minor in the low 16: 10.12 is 0x000A000C.
std::uint32_t g_version = (10u << 16) | 12u;
std::ofstream g_log;

int listen_on(const fs::path& path) {
  // A socket file left by an earlier run would make bind fail with "address in use".
  fs::remove(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    std::perror(("velarix-vdd-sim: " + path.string()).c_str());
    std::exit(2);
  }
  return fd;
}

// Writes beside the target and renames over it, so a reader sees the old text or the new, not a
// half-written file. The inner block closes the stream, and so flushes it, before the rename.
void write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path);
}

// Rewrites the whole file from the current sets, so it must be called after a change to
// g_monitors. The second adapter appears only when other monitors were given on the command line.
void publish_monitors() {
  std::ostringstream out;
  out << "adapter VDD0\n";
  for (int index : g_monitors) out << "monitor 0x3 MONITOR\\PSCCDD0\\" << index << "\n";
  if (!g_other_monitors.empty()) {
    out << "adapter GPU0\n";
    for (const auto& m : g_other_monitors) out << "monitor " << m << "\n";
  }
  write_atomically(g_dir / "display", out.str());
}

std::optional<std::uint32_t> parse_code(const std::string& word) {
  if (word == "add") return proto::kAdd;
  if (word == "remove") return proto::kRemove;
  if (word == "update") return proto::kUpdate;
  if (word == "version") return proto::kVersion;
  char* end = nullptr;
  // Base 0 accepts C prefixes: 0x10 is 16 and 010 is 8.
  unsigned long v = std::strtoul(word.c_str(), &end, 0);
  // The empty word needs its own test: strtoul then leaves end at the terminator, which looks like
  // a full parse. Trailing characters, as in 12x, are rejected.
  if (word.empty() || *end != '\0') return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// Carries out a request and builds its answer, echoing the id and code so the caller can match
// them. Unknown codes and removal of an absent monitor get status 1.
proto::Answer serve(const proto::Request& r) {
  proto::Answer a;
  a.id = r.id;
  a.code = r.code;
  switch (r.code) {
    case proto::kAdd: {
      // Takes the lowest free index, so gaps are reused: with monitors 0 and 2 connected, the next
      // add returns 1.
      int index = 0;
      while (g_monitors.count(index) != 0) ++index;
      g_monitors.insert(index);
      publish_monitors();
      proto::put_u32(a.output.data(), static_cast<std::uint32_t>(index));
      break;
    }
    case proto::kRemove: {
      int index = r.input[1];
      if (g_monitors.erase(index) == 0) {
        a.status = 1;
      } else {
        publish_monitors();
      }
      break;
    }
    case proto::kUpdate:
      // Acknowledged without changing any state.
      break;
    case proto::kVersion:
      proto::put_u32(a.output.data(), g_version);
      break;
    default:
      a.status = 1;
  }
  return a;
}

// Runs one control line and returns the reply without its newline, which the main loop adds. An
// error return leaves the previous behaviour in place, because the map is written only after the
// whole command has parsed.
std::string control(const std::string& line) {
  std::istringstream in(line);
  std::string verb, word;
  in >> verb;
  // Exits without a reply; the kernel closes the sockets, so peers see their connections end.
  if (verb == "vanish") std::exit(0);
  if (verb == "status") {
    std::string flags, problem;
    if (!(in >> flags >> problem)) return "error status FLAGS PROBLEM";
    write_atomically(g_dir / "devices" / "0" / "status", flags + " " + problem + "\n");
    return "ok";
  }
  if (!(in >> word)) return "error missing code";
  auto code = parse_code(word);
  if (!code) return "error bad code";
  // Starts from defaults rather than the stored entry, so a delay or output from an earlier
  // command does not carry over.
  Behaviour b;
  if (verb == "hang") {
    b.mode = Mode::Hang;
  } else if (verb == "fail") {
    b.mode = Mode::Fail;
  } else if (verb == "normal") {
    b.mode = Mode::Normal;
  } else if (verb == "delay") {
    long ms = 0;
    if (!(in >> ms) || ms < 0) return "error delay CODE MS";
    b.mode = Mode::Delay;
    b.delay = std::chrono::milliseconds(ms);
  } else if (verb == "answer") {
    std::string value;
    if (!(in >> value)) return "error answer CODE VALUE";
    b.mode = Mode::Answer;
    b.output = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
  } else {
    return "error unknown verb";
  }
  g_behaviour[*code] = b;
  return "ok";
}

// Loops because send may accept only part of the data. On an error it gives up silently, and the
// main loop drops the client when recv reports the closed connection.
void send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string status = "0x8 0";
  std::string hardware_id = "Root\\Parsec\\VDA|Root\\Parsec";
  std::string hardware_id_type;
  bool device = true, dead_interface = false;
  int monitors = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it returns, so the loop does not read that value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "velarix-vdd-sim: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") {
      g_dir = value();
    } else if (a == "--version") {
      unsigned major = 0, minor = 0;
      // A missing minor part stays 0: "11" gives 0x000B0000.
      std::sscanf(value().c_str(), "%u.%u", &major, &minor);
      g_version = ((major & 0xFFFF) << 16) | (minor & 0xFFFF);
    } else if (a == "--monitors") {
      monitors = std::atoi(value().c_str());
    } else if (a == "--status") {
      status = value();
    } else if (a == "--hardware-id") {
      hardware_id = value();
    } else if (a == "--hardware-id-type") {
      hardware_id_type = value();
    } else if (a == "--no-device") {
      device = false;
    } else if (a == "--dead-interface") {
      dead_interface = true;
    } else if (a == "--other-monitor") {
      g_other_monitors.push_back(value());
    } else {
      std::cerr << "velarix-vdd-sim: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (g_dir.empty()) {
    std::cerr << "velarix-vdd-sim: --dir is required\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A test that dies takes its driver with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  fs::path interfaces = g_dir / "interfaces" / proto::kInterfaceClass;
  fs::create_directories(interfaces);
  // A plain file that cannot be connected to, named to sort ahead of the live socket 01. A client
  // that tries entries in name order meets the dead one first.
  if (dead_interface) std::ofstream(interfaces / "00") << "not a socket\n";
  int device_fd = listen_on(interfaces / "01");
  int control_fd = listen_on(g_dir / "control");
  if (device) {
    fs::path node = g_dir / "devices" / "0";
    fs::create_directories(node);
    write_atomically(node / "class", std::string(proto::kDisplayAdapterClass) + "\n");
    std::string multi;
    std::istringstream parts(hardware_id);
    // Builds a list of NUL-terminated strings closed by one more NUL: "A|B" becomes A, NUL, B,
    // NUL, NUL.
    for (std::string part; std::getline(parts, part, '|');) multi += part + '\0';
    multi += '\0';
    write_atomically(node / "hardware_id", multi);
    if (!hardware_id_type.empty())
      write_atomically(node / "hardware_id_type", hardware_id_type + "\n");
    write_atomically(node / "status", status + "\n");
  }
  // Fills indexes 0 to N-1 before the first publish, so with --monitors 2 the first add returns 2.
  for (int i = 0; i < monitors; ++i) g_monitors.insert(i);
  publish_monitors();
  // Opened for appending, so lines from an earlier run in the same folder are kept.
  g_log.open(g_dir / "requests.log", std::ios::app);
  // Ready: the folder is complete.
  std::ofstream(g_dir / "ready") << ::getpid() << "\n";

  std::map<int, Client> clients;
  std::vector<Scheduled> scheduled;
  for (;;) {
    // Rebuilt on each pass because clients come and go. The listeners stay at the front, so
    // accepts happen before any close in the same pass and a descriptor number is not reused
    // halfway through it.
    std::vector<pollfd> fds{{device_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    for (auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
    // With nothing scheduled, -1 makes poll wait until a socket is ready.
    int wait_ms = -1;
    auto now = Clock::now();
    for (const auto& s : scheduled) {
      // Rounds up: 0.4 ms left becomes 1, where rounding down to 0 would spin until the answer was
      // due. An overdue answer clamps to 0, since a negative timeout would block.
      int ms = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(s.at - now).count()));
      wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
    }
    ::poll(fds.data(), fds.size(), wait_ms);
    now = Clock::now();
    for (auto it = scheduled.begin(); it != scheduled.end();) {
      if (it->at <= now) {
        if (clients.count(it->fd) != 0) send_all(it->fd, it->frame.data(), it->frame.size());
        // Erasing invalidates the iterator, so the loop continues from the one erase returns.
        it = scheduled.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == device_fd || fd == control_fd) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients[c] = Client{c, fd == control_fd, {}};
        continue;
      }
      auto& client = clients[fd];
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the peer closed and a negative value an error; both drop the client along with
      // any partial input.
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      client.in.append(buffer, static_cast<std::size_t>(n));
      if (client.control) {
        std::size_t nl;
        // One read may hold several lines or only part of one. An unfinished line stays buffered
        // for the next read.
        while ((nl = client.in.find('\n')) != std::string::npos) {
          std::string reply = control(client.in.substr(0, nl)) + "\n";
          client.in.erase(0, nl + 1);
          send_all(fd, reply.data(), reply.size());
        }
        continue;
      }
      while (client.in.size() >= proto::kRequestSize) {
        const auto* frame = reinterpret_cast<const std::uint8_t*>(client.in.data());
        // The frame points into client.in, so decoding and logging must come before the erase
        // below.
        proto::Request r = proto::decode_request(frame);
        // Flushed before any answer goes out, so a caller that has its answer can already find the
        // request in the log.
        g_log << hex(frame, proto::kRequestSize) << "\n" << std::flush;
        client.in.erase(0, proto::kRequestSize);
        Behaviour b = g_behaviour.count(r.code) ? g_behaviour[r.code] : Behaviour{};
        // The request is logged and consumed but never served, so an add in this mode creates no
        // monitor.
        if (b.mode == Mode::Hang) continue;
        // Starts as a failure with status 1. Fail mode sends it unchanged, without touching the
        // monitors.
        proto::Answer a{r.id, r.code, 1, {}};
        if (b.mode == Mode::Answer) {
          a.status = 0;
          proto::put_u32(a.output.data(), b.output);
        } else if (b.mode != Mode::Fail) {
          // Normal and Delay both reach this point, so a delayed add shows in the display file at
          // once.
          a = serve(r);
        }
        auto out = proto::encode(a);
        if (b.mode == Mode::Delay) {
          // Queueing instead of sleeping keeps the loop responsive: a later request of another
          // code can be answered before this one.
          scheduled.push_back({now + b.delay, fd, out});
        } else {
          send_all(fd, out.data(), out.size());
        }
      }
    }
  }
}
