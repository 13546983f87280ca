// The scheduled-task file as any text: it reads as a task list or answers an error, never
// crashes, and a list it reads is written and read back unchanged (the next start sees the same
// tasks).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/scheduler/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sc = brisko::scheduler;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tasks = sc::deserialize_task_info_list(text);
  if (!tasks) return 0;
  const std::string written = sc::task_file_text(*tasks);
  auto again = sc::deserialize_task_info_list(written);
  if (!again || *again != *tasks) {
    std::fprintf(stderr, "written task file does not read back: %s\n%s\n",
                 again ? "other tasks" : again.error().c_str(), written.c_str());
    std::abort();
  }
  return 0;
}
