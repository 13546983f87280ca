/*
 * Keeps one configuration for the whole process and prints messages to stdout, with one mutex
 * guarding both.
 */
#include "src/utils/log.h"

#include <cstdio>
#include <mutex>

namespace brisko::log {
namespace {
std::mutex g_mutex;
Config g_config;
}  // namespace

void configure(const Config& config) {
  std::lock_guard lock(g_mutex);
  g_config = config;
}

bool enabled(Level level) {
  std::lock_guard lock(g_mutex);
  // With the configured level at 2, levels 0 to 2 pass and 3 does not.
  return static_cast<int>(level) <= static_cast<int>(g_config.level);
}

void write(Level level, std::string_view target, std::string_view message) {
  (void)level;
  std::lock_guard lock(g_mutex);
  // A string_view need not end in a null, hence the explicit lengths.
  std::fprintf(stdout, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

}  // namespace brisko::log
