// Faults the fuzzing driver must find from seeds one change away: an abort for inputs that
// begin "crash" and an endless loop for inputs that begin "hang".
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0) std::abort();
  if (size >= 4 && std::memcmp(data, "hang", 4) == 0) {
    std::atomic<unsigned> spin{0};
    for (;;) spin.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}
