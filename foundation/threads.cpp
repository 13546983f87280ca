#include "foundation/threads.h"

#include <pthread.h>

namespace brisko::threads {

std::string kept_name(std::string_view name) {
  std::size_t n = std::min(name.size(), kMaxNameBytes);
  // Never end inside a multi-byte character: back off over continuation bytes.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(name.substr(0, n));
}

void set_current_name(std::string_view name) {
  pthread_setname_np(pthread_self(), kept_name(name).c_str());
}

std::string current_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace brisko::threads
