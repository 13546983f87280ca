// The eight exported calls, the library's state with its one lock, and the keep-alive thread.
//
// Lock: `g_lock` (re-entrant) guards `g_initialised`, `g_keep_alive` and every change of the
// driver's device handle. Every export runs its whole body under it. The keep-alive thread never
// takes it: it reads the handle (atomic) and sends its requests while exports run, which the
// device layer allows (each request waits for its own answer).
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "velarix/include/velarix.h"
#include "velarix/src/driver.h"

namespace velarix {
namespace {

// Pause between two keep-alive requests: the driver drops its monitors when it stops hearing
// from its host, and a tenth of a second keeps it well inside its patience.
constexpr std::chrono::milliseconds kKeepAlivePause{100};
// The driver counts at most this many monitors of its own.
constexpr std::size_t kMaxMonitors = 8;

struct State {
  std::recursive_mutex lock;
  driver::Driver driver{device_io::system_devices()};
  bool initialised = false;
  std::jthread keep_alive;

  // Unloading the library (or the process ending) without clean-up still stops the thread
  // before its code goes away.
  ~State() {
    try {
      keep_alive.request_stop();
      if (keep_alive.joinable()) keep_alive.join();
      driver.close_handle();
    } catch (...) {
    }
  }
};

State& state() {
  static State s;
  return s;
}

void update_loop(std::stop_token token) {
  pthread_setname_np(pthread_self(), "velarix-alive");
  auto& d = state().driver;
  while (!token.stop_requested()) {
    try {
      if (d.has_valid_handle()) d.send_update();
    } catch (...) {
    }
    std::this_thread::sleep_for(kKeepAlivePause);
  }
}

void start_update_thread(State& s) {
  if (s.keep_alive.joinable()) return;
  s.keep_alive = std::jthread(update_loop);
}

void stop_update_thread(State& s) {
  s.keep_alive.request_stop();
  if (s.keep_alive.joinable()) s.keep_alive.join();
  s.keep_alive = std::jthread();
}

// Runs `body` under the lock; any exception gives `on_exception`.
template <typename Body>
int guarded(int on_exception, Body&& body) noexcept {
  try {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return body(s);
  } catch (...) {
    return on_exception;
  }
}

}  // namespace
}  // namespace velarix

using velarix::State;

extern "C" {

__attribute__((visibility("default"))) int InitializeVirtualDisplayManager(void) {
  return velarix::guarded(-1, [](State& s) {
    if (s.initialised) return 0;
    if (s.driver.query_device_status_internal() != velarix::driver::DeviceStatus::Ready) return -3;
    if (!s.driver.open_device_handle()) return -1;
    velarix::start_update_thread(s);
    s.initialised = true;
    return 0;
  });
}

__attribute__((visibility("default"))) int AddVirtualDisplay(int* index) {
  return velarix::guarded(-1, [index](State& s) {
    if (!s.initialised) return -2;
    if (!s.driver.has_valid_handle()) return -3;
    if (s.driver.get_displays_internal().size() >= velarix::kMaxMonitors) return -4;
    int added = -1;
    if (!s.driver.execute_add_display(added)) return -1;
    if (index != nullptr) *index = added;
    return 0;
  });
}

__attribute__((visibility("default"))) int RemoveVirtualDisplay(int index) {
  return velarix::guarded(-1, [index](State& s) {
    if (!s.initialised) return -2;
    // Only eight bits of the index reach the driver: 256 would remove monitor 0.
    if (index < 0 || index > velarix::driver::kMaxMonitorIndex) return -5;
    if (!s.driver.has_valid_handle()) return -3;
    return s.driver.execute_remove_display(index) ? 0 : -1;
  });
}

__attribute__((visibility("default"))) int GetDisplayCount(void) {
  return velarix::guarded(-1, [](State& s) {
    if (!s.initialised) return -1;
    return static_cast<int>(s.driver.get_displays_internal().size());
  });
}

__attribute__((visibility("default"))) int QueryDriverStatus(void) {
  return velarix::guarded(2, [](State& s) {
    if (!s.initialised) return static_cast<int>(velarix::driver::DeviceStatus::NotFound);
    return static_cast<int>(s.driver.query_device_status_internal());
  });
}

__attribute__((visibility("default"))) int UpdateVirtualDisplay(void) {
  return velarix::guarded(-1, [](State& s) {
    if (!s.initialised) return -2;
    if (!s.driver.has_valid_handle()) return -3;
    s.driver.send_update();
    return 0;
  });
}

__attribute__((visibility("default"))) int GetDriverVersion(char* buffer, int length) {
  return velarix::guarded(-1, [buffer, length](State& s) {
    if (!s.initialised || !s.driver.has_valid_handle()) return -2;
    std::string version = s.driver.get_version_internal();
    if (version == "(unknown)") return -1;
    if (buffer != nullptr && length > 0) {
      std::size_t n = std::min(version.size(), static_cast<std::size_t>(length) - 1);
      std::memcpy(buffer, version.data(), n);
      buffer[n] = '\0';
    }
    return 0;
  });
}

__attribute__((visibility("default"))) void CleanupVirtualDisplayManager(void) {
  (void)velarix::guarded(0, [](State& s) {
    velarix::stop_update_thread(s);
    s.driver.close_handle();
    s.initialised = false;
    return 0;
  });
}

}  // extern "C"
