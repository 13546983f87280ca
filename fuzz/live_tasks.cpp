// The live-room task file as any text: it reads as a task list or answers an error, never
// crashes, and a list it reads is written and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"
#include "src/live_recording/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using List = std::vector<brisko::live_recording::LiveRecordingTaskInfo>;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tasks = brisko::json::from_text<List>(text);
  if (!tasks) return 0;
  const std::string written = brisko::json::to_pretty(*tasks);
  auto again = brisko::json::from_text<List>(written);
  if (!again || brisko::json::to_pretty(*again) != written) {
    std::fprintf(stderr, "written task file does not read back: %s\n%s\n",
                 again ? "other tasks" : again.error().c_str(), written.c_str());
    std::abort();
  }
  return 0;
}
