// The product configuration (~/.brisko/config.toml) as any text: it answers a configuration or
// an error, never crashes, and a configuration it answers lists only the products the text has.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/brisko-config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = brisko::config::parse_config(text);
  if (config) {
    // Each product takes three keys of its own: more products than that is a parser fault.
    if (config->software.size() * 3 > size) std::abort();
  }
  return 0;
}
