// Several host threads call velarix while its keep-alive thread sends on the same connection,
// under ThreadSanitizer: the run fails on any data race or lock-order report.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "velarix/tests/sim_driver.h"

// Loads the library at run time, pointed at a simulated driver's folder, and runs three rounds of
// start, concurrent calls and cleanup in one process. In a round, four threads mix 40 calls apiece
// and count unexpected results in a shared atomic, and they are joined before cleanup runs. The
// exit status is 1 when loading or initialisation fails or when a counted call failed.
int main() {
  velarix::testing::SimDriver driver;
  // Set before the library is loaded and before this function starts a thread, since changing the
  // environment while another thread reads it is itself a race.
  setenv("VELARIX_DEVICE_DIR", driver.dir().c_str(), 1);
  void* lib = dlopen(VELARIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "InitializeVirtualDisplayManager"));
  auto add = reinterpret_cast<int (*)(int*)>(dlsym(lib, "AddVirtualDisplay"));
  auto remove = reinterpret_cast<int (*)(int)>(dlsym(lib, "RemoveVirtualDisplay"));
  auto count = reinterpret_cast<int (*)()>(dlsym(lib, "GetDisplayCount"));
  auto update = reinterpret_cast<int (*)()>(dlsym(lib, "UpdateVirtualDisplay"));
  auto version = reinterpret_cast<int (*)(char*, int)>(dlsym(lib, "GetDriverVersion"));
  auto cleanup = reinterpret_cast<void (*)()>(dlsym(lib, "CleanupVirtualDisplayManager"));
  int failures = 0;
  for (int round = 0; round < 3; ++round) {
    if (init() != 0) {
      std::fprintf(stderr, "initialisation failed\n");
      return 1;
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
      hosts.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          int index = -1;
          char text[16];
          // The offset t keeps the threads out of step: at i = 0 they start with add, count,
          // update and version respectively. Over 40 passes a thread makes each choice ten times.
          switch ((i + t) % 4) {
            case 0:
              // A refused add is not counted as a failure, and neither is the result of the
              // remove.
              if (add(&index) == 0) (void)remove(index);
              break;
            case 1:
              bad += count() < 0 ? 1 : 0;
              break;
            case 2:
              bad += update() != 0 ? 1 : 0;
              break;
            case 3:
              bad += version(text, sizeof text) != 0 ? 1 : 0;
              break;
          }
        }
      });
    }
    for (auto& h : hosts) h.join();
    cleanup();
    failures += bad.load();
  }
  dlclose(lib);
  if (failures != 0) {
    std::fprintf(stderr, "%d calls failed\n", failures);
    return 1;
  }
  std::puts("velarix under ThreadSanitizer: ok");
  return 0;
}
