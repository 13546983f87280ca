#include "foundation/threads.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace brisko::threads {
namespace {

// What the kernel shows for the calling thread (the file `top -H` and debuggers read).
std::string comm_of_this_thread() {
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadNames, AStartedThreadCarriesItsNameBeforeItsBodyRuns) {
  struct Case {
    std::string asked;
    std::string kept;
  } cases[] = {
      {"mixer", "mixer"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"system_audio_capture_thread", "system_audio_ca"},
      // Three bytes a character: the fifth would end at byte 17, so four are kept (14 bytes).
      {"ab音频音频音频音频", "ab音频音频"},
  };
  for (const auto& c : cases) {
    std::string seen_pthread;
    std::string seen_comm;
    auto t = start(c.asked, [&] {
      seen_pthread = current_name();
      seen_comm = comm_of_this_thread();
    });
    t.join();
    EXPECT_EQ(seen_pthread, c.kept) << c.asked;
    EXPECT_EQ(seen_comm, c.kept) << c.asked;
  }
}

TEST(ThreadNames, ArgumentsAreMovedIntoTheBody) {
  auto value = std::make_unique<int>(42);
  int seen = 0;
  auto t = start(
      "args", [&seen](std::unique_ptr<int> v, int add) { seen = *v + add; }, std::move(value), 1);
  t.join();
  EXPECT_EQ(seen, 43);
}

}  // namespace
}  // namespace brisko::threads
