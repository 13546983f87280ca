// A small fuzzing driver for the project's g++ build (clang's libFuzzer cannot build this code:
// its compiler lacks the C++23 library parts we use). A target defines the usual
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// and optionally LLVMFuzzerInitialize, so the same target also builds with libFuzzer. The driver
// runs every seed of the corpus, then mutates them (bit and byte changes, boundary numbers in
// binary and as text, range copies and cuts, dictionary tokens, crossing two inputs) until the
// time or run budget is spent. The sanitizers are the oracle: a report, a crash, an uncaught
// exception, an input that runs past the time limit or a memory use past the limit is a finding;
// the input is saved and printed, and the driver exits non-zero.
//
// Flags, after libFuzzer's:  -max_total_time=S  -runs=N  -seed=N  -max_len=N  -timeout=S
//   -rss_limit_mb=N  -dict=FILE  -artifact_prefix=PATH  then corpus folders, or files to run once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when the program is built with a sanitizer: the sanitizer calls it before it exits on
// a report, so the input that caused the report is saved.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

// A large allocation is a finding rather than the end of the machine; our own defaults sit
// below what the environment's ASAN_OPTIONS says.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=2048:allocator_may_return_null=0:detect_leaks=1";
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Options {
  double max_total_time_s = 0;
  uint64_t runs = 0;  // 0: no limit but the time
  uint64_t seed = 0;  // 0: from the clock
  std::size_t max_len = 4096;
  int timeout_s = 60;
  long rss_limit_mb = 2048;
  std::string dict;
  std::string artifact_prefix = "./";
  std::vector<std::string> inputs;
};

// --- the input being run, for the death paths (signal handlers and the watchdog) ---------------

// The current input lives in a buffer that is only reallocated between runs, never while a run is
// under way, so a handler can read it without locks.
const uint8_t* g_current = nullptr;
std::atomic<std::size_t> g_current_size{0};
std::atomic<int64_t> g_run_started_ms{0};  // 0 between runs
std::atomic<bool> g_reported{false};
char g_prefix[1024];

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// Only async-signal-safe calls from here to report_and_exit.
void put(const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void append(char* out, std::size_t cap, const char* text) {
  std::size_t len = std::strlen(out);
  while (*text != '\0' && len + 1 < cap) out[len++] = *text++;
  out[len] = '\0';
}

uint64_t fnv1a(const uint8_t* data, std::size_t size) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
  return h;
}

// Saves the current input as <prefix><kind>-<hash>, prints where and the input itself (base64,
// up to 1 KiB) so a short finding can be rebuilt from the test's output alone.
void save_current(const char* kind) {
  if (g_reported.exchange(true)) return;
  const uint8_t* data = g_current;
  std::size_t size = g_current_size.load();
  if (data == nullptr) {
    put("fuzz: finding outside any input\n");
    return;
  }
  char path[1200] = {};
  append(path, sizeof path, g_prefix);
  append(path, sizeof path, kind);
  append(path, sizeof path, "-");
  uint64_t h = fnv1a(data, size);
  char hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xf];
  hex[16] = '\0';
  append(path, sizeof path, hex);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t w = ::write(fd, data + done, size - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(fd);
  }
  put("\nfuzz: finding: ");
  put(kind);
  put("; input saved to ");
  put(fd >= 0 ? path : "(could not be saved)");
  put("\nfuzz: input base64: ");
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t shown = size < 1024 ? size : 1024;
  char chunk[5] = {};
  for (std::size_t i = 0; i < shown; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < shown) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < shown) v |= data[i + 2];
    chunk[0] = kB64[(v >> 18) & 63];
    chunk[1] = kB64[(v >> 12) & 63];
    chunk[2] = i + 1 < shown ? kB64[(v >> 6) & 63] : '=';
    chunk[3] = i + 2 < shown ? kB64[v & 63] : '=';
    put(chunk);
  }
  put(shown < size ? " (cut)\n" : "\n");
}

void on_sanitizer_death() {
  save_current("crash");
}

// Ends with an exit status, as libFuzzer does, rather than by the signal.
void on_fatal_signal(int sig) {
  save_current("crash");
  put(sig == SIGABRT ? "fuzz: aborted\n" : "fuzz: deadly signal\n");
  ::_exit(1);
}

void on_terminate() {
  save_current("crash");
  put("fuzz: uncaught exception\n");
  std::abort();
}

// Installs a handler for a signal the sanitizer does not already handle.
void catch_signal(int sig) {
  struct sigaction old {};
  ::sigaction(sig, nullptr, &old);
  if (old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

long rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

// Watches the run under way: one past the time limit or the memory limit is a finding.
void watchdog(const Options& options) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int64_t started = g_run_started_ms.load();
    if (started != 0 && now_ms() - started > int64_t{options.timeout_s} * 1000) {
      save_current("timeout");
      std::fprintf(stderr, "fuzz: one input ran longer than %d s\n", options.timeout_s);
      std::_Exit(70);
    }
    if (started != 0 && options.rss_limit_mb > 0) {
      long used = rss_mb();
      if (used > options.rss_limit_mb) {
        save_current("oom");
        std::fprintf(stderr, "fuzz: memory use %ld MB is over the limit of %ld MB\n", used,
                     options.rss_limit_mb);
        std::_Exit(71);
      }
    }
  }
}

// --- options, corpus and dictionary ---------------------------------------------------------

bool flag(std::string_view arg, std::string_view name, std::string_view& value) {
  if (arg.size() < name.size() + 2 || arg[0] != '-' || arg.substr(1, name.size()) != name ||
      arg[name.size() + 1] != '=') {
    return false;
  }
  value = arg.substr(name.size() + 2);
  return true;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view v;
    if (flag(arg, "max_total_time", v)) {
      o.max_total_time_s = std::strtod(std::string(v).c_str(), nullptr);
    } else if (flag(arg, "runs", v)) {
      o.runs = std::strtoull(std::string(v).c_str(), nullptr, 10);
    } else if (flag(arg, "seed", v)) {
      o.seed = std::strtoull(std::string(v).c_str(), nullptr, 10);
    } else if (flag(arg, "max_len", v)) {
      o.max_len = std::max<std::size_t>(1, std::strtoull(std::string(v).c_str(), nullptr, 10));
    } else if (flag(arg, "timeout", v)) {
      o.timeout_s = std::max(1, std::atoi(std::string(v).c_str()));
    } else if (flag(arg, "rss_limit_mb", v)) {
      o.rss_limit_mb = std::atol(std::string(v).c_str());
    } else if (flag(arg, "dict", v)) {
      o.dict = v;
    } else if (flag(arg, "artifact_prefix", v)) {
      o.artifact_prefix = v;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "fuzz: unknown flag %s (ignored)\n", argv[i]);
    } else {
      o.inputs.emplace_back(arg);
    }
  }
  return o;
}

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Dictionary lines as libFuzzer and AFL write them: [name=]"token" with \\, \" and \xNN escapes.
std::vector<Bytes> read_dictionary(const std::string& file) {
  std::vector<Bytes> tokens;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          token.push_back(
              static_cast<uint8_t>(std::strtoul(line.substr(i + 2, 2).c_str(), nullptr, 16)));
          i += 3;
        } else {
          token.push_back(static_cast<uint8_t>(line[++i]));
        }
      } else {
        token.push_back(static_cast<uint8_t>(line[i]));
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

// --- mutations ------------------------------------------------------------------------------

class Mutator {
 public:
  Mutator(uint64_t seed, std::size_t max_len, std::vector<Bytes> dict)
      : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  // One to five stacked changes of `input`; `other` is a second input to cross with.
  void mutate(Bytes& input, const Bytes& other) {
    std::size_t steps = 1 + below(5);
    for (std::size_t i = 0; i < steps; ++i) step(input, other);
    if (input.size() > max_len_) input.resize(max_len_);
  }

 private:
  void step(Bytes& b, const Bytes& other) {
    if (b.empty()) {
      insert_random(b);
      return;
    }
    switch (below(12)) {
      case 0:  // flip one bit
        b[below(b.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // any byte
        b[below(b.size())] = static_cast<uint8_t>(rng_());
        break;
      case 2:  // a small step up or down
        b[below(b.size())] += static_cast<uint8_t>(below(35)) - 17;
        break;
      case 3:
        boundary_binary(b);
        break;
      case 4:
        boundary_text(b);
        break;
      case 5:
        erase_range(b);
        break;
      case 6:
        insert_random(b);
        break;
      case 7:
        copy_range(b);
        break;
      case 8:
        if (!dict_.empty()) {
          insert_token(b, dict_[below(dict_.size())]);
        } else {
          copy_range(b);
        }
        break;
      case 9:
        cross(b, other);
        break;
      case 10:  // repeat a range many times: deep nesting, long keys, long runs
        repeat_range(b);
        break;
      case 11:  // swap two bytes
        std::swap(b[below(b.size())], b[below(b.size())]);
        break;
    }
  }

  void boundary_binary(Bytes& b) {
    static constexpr uint64_t kValues[] = {
        0,      1,          0x7f,       0x80,       0xff,       0x7fff,  0x8000,
        0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 0x10000, 0x7fffffffffffffffULL};
    uint64_t v = kValues[below(std::size(kValues))];
    std::size_t width = std::size_t{1} << below(4);  // 1, 2, 4 or 8 bytes
    if (b.size() < width) return;
    std::size_t at = below(b.size() - width + 1);
    bool big_endian = below(2) == 0;  // MP4 and most containers are big-endian
    for (std::size_t i = 0; i < width; ++i) {
      std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
      b[at + i] = static_cast<uint8_t>(shift < 64 ? v >> shift : 0);
    }
  }

  // Replaces a run of digits (or inserts at a random place) with a number at some edge.
  void boundary_text(Bytes& b) {
    static constexpr std::string_view kNumbers[] = {"0",
                                                    "-1",
                                                    "-0",
                                                    "1",
                                                    "255",
                                                    "256",
                                                    "65535",
                                                    "65536",
                                                    "2147483647",
                                                    "2147483648",
                                                    "-2147483649",
                                                    "4294967295",
                                                    "4294967296",
                                                    "9223372036854775807",
                                                    "18446744073709551616",
                                                    "1e308",
                                                    "1e309",
                                                    "-1e309",
                                                    "0.5",
                                                    "99999999999999999999999999",
                                                    "nan",
                                                    "inf",
                                                    "1.7976931348623157e308",
                                                    "5e-324"};
    std::string_view n = kNumbers[below(std::size(kNumbers))];
    std::size_t at = below(b.size());
    std::size_t end = at;
    while (end < b.size() && (std::isdigit(b[end]) != 0 || b[end] == '-' || b[end] == '.')) ++end;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(end));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
  }

  void erase_range(Bytes& b) {
    std::size_t at = below(b.size());
    std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 64));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + n));
  }

  void insert_random(Bytes& b) {
    std::size_t at = below(b.size() + 1);
    std::size_t n = 1 + below(8);
    bool same = below(2) == 0;
    uint8_t byte = static_cast<uint8_t>(rng_());
    Bytes add(n);
    for (auto& x : add) x = same ? byte : static_cast<uint8_t>(rng_());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  }

  void insert_token(Bytes& b, const Bytes& token) {
    std::size_t at = below(b.size() + 1);
    if (below(2) == 0 && b.size() >= token.size()) {  // overwrite
      at = below(b.size() - token.size() + 1);
      std::copy(token.begin(), token.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
    }
  }

  void copy_range(Bytes& b) {
    std::size_t from = below(b.size());
    std::size_t n = 1 + below(std::min<std::size_t>(b.size() - from, 128));
    Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                b.begin() + static_cast<std::ptrdiff_t>(from + n));
    insert_token(b, piece);
  }

  void repeat_range(Bytes& b) {
    std::size_t from = below(b.size());
    std::size_t n = 1 + below(std::min<std::size_t>(b.size() - from, 16));
    Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                b.begin() + static_cast<std::ptrdiff_t>(from + n));
    std::size_t times = 2 + below(std::max<std::size_t>(2, max_len_ / n / 4));
    Bytes add;
    for (std::size_t i = 0; i < times && add.size() < max_len_; ++i)
      add.insert(add.end(), piece.begin(), piece.end());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(from), add.begin(), add.end());
  }

  void cross(Bytes& b, const Bytes& other) {
    if (other.empty()) return;
    std::size_t from = below(other.size());
    std::size_t n = 1 + below(other.size() - from);
    std::size_t at = below(b.size() + 1);
    if (below(2) == 0) b.resize(at);  // keep our head, take their tail
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(std::min(at, b.size())),
             other.begin() + static_cast<std::ptrdiff_t>(from),
             other.begin() + static_cast<std::ptrdiff_t>(from + n));
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  std::vector<Bytes> dict_;
};

// --- running --------------------------------------------------------------------------------

// The buffer a run reads; reallocated only between runs (see g_current).
Bytes g_buffer;

void run_one(const Bytes& input) {
  // A copy of its own, exactly as long as the input, so a read past the end is a finding.
  g_buffer.assign(input.begin(), input.end());
  g_buffer.shrink_to_fit();
  g_current = g_buffer.data();
  g_current_size = g_buffer.size();
  g_run_started_ms = now_ms();
  LLVMFuzzerTestOneInput(g_buffer.empty() ? nullptr : g_buffer.data(), g_buffer.size());
  g_run_started_ms = 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  std::snprintf(g_prefix, sizeof g_prefix, "%s", options.artifact_prefix.c_str());
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(on_sanitizer_death);
  std::set_terminate(on_terminate);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) catch_signal(sig);
  std::thread(watchdog, std::cref(options)).detach();

  // Files are run once each (to replay a finding); folders are corpora to start from.
  std::vector<Bytes> pool;
  bool replay = false;
  for (const auto& input : options.inputs) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(input, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        Bytes b = read_bytes(f);
        if (b.size() > options.max_len) b.resize(options.max_len);
        pool.push_back(std::move(b));
      }
    } else {
      replay = true;
      Bytes b = read_bytes(input);
      run_one(b);
      std::fprintf(stderr, "fuzz: ran %s (%zu bytes)\n", input.c_str(), b.size());
    }
  }
  if (replay) return 0;
  if (pool.empty()) pool.push_back(Bytes{});

  uint64_t seed = options.seed != 0
                      ? options.seed
                      : static_cast<uint64_t>(now_ms()) ^ (static_cast<uint64_t>(::getpid()) << 32);
  std::fprintf(stderr, "fuzz: seed %" PRIu64 ", %zu seed inputs, max_len %zu\n", seed, pool.size(),
               options.max_len);
  Mutator mutator(seed, options.max_len,
                  options.dict.empty() ? std::vector<Bytes>{} : read_dictionary(options.dict));

  for (const Bytes& b : pool) run_one(b);

  const std::size_t seeds = pool.size();
  const std::size_t pool_limit = seeds + 512;
  const auto start = Clock::now();
  uint64_t runs = 0;
  Bytes input;
  for (;;) {
    if (options.runs != 0 && runs >= options.runs) break;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (options.max_total_time_s > 0 && elapsed >= options.max_total_time_s) break;
    if (options.runs == 0 && options.max_total_time_s <= 0 && runs >= 100000) break;

    // Half the time a seed: they are the meaningful inputs, and the kept mutants would otherwise
    // crowd them out.
    const std::size_t pick =
        mutator.below(2) == 0 ? mutator.below(seeds) : mutator.below(pool.size());
    input = pool[pick];
    mutator.mutate(input, pool[mutator.below(pool.size())]);
    run_one(input);
    ++runs;
    // Without coverage there is no telling which mutants are interesting: a few are kept at
    // random, so changes can build on each other; the seeds always stay.
    if (mutator.below(64) == 0) {
      if (pool.size() < pool_limit) {
        pool.push_back(input);
      } else {
        pool[seeds + mutator.below(pool_limit - seeds)] = input;
      }
    }
  }
  g_current = nullptr;  // what a leak check at exit reports belongs to no one input
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "fuzz: %" PRIu64 " inputs in %.1f s, no finding\n", runs, elapsed);
  return 0;
}
