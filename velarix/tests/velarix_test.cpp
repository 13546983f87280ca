// velarix as a host sees it: the library loaded with dlopen, driving the simulated driver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "velarix/tests/sim_driver.h"

namespace {

using velarix::testing::code_of;
using velarix::testing::SimDriver;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Control codes as they sit little-endian in a logged frame.
constexpr const char* kAddHex = "04e02200";
// The lowest byte comes first: 0x0022A008 is logged as 08 a0 22 00.
constexpr const char* kRemoveHex = "08a02200";
constexpr const char* kUpdateHex = "0ca02200";
constexpr const char* kVersionHex = "10e02200";

// The library's calls, looked up by name. The pointers are valid only between load() and unload();
// unload() leaves them set, so nobody may call through them afterwards.
struct Api {
  void* lib = nullptr;
  int (*init)() = nullptr;
  int (*add)(int*) = nullptr;
  int (*remove)(int) = nullptr;
  int (*count)() = nullptr;
  int (*status)() = nullptr;
  int (*update)() = nullptr;
  int (*version)(char*, int) = nullptr;
  void (*cleanup)() = nullptr;

  template <typename F>
  void bind(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(lib, name));
    // A failed ASSERT returns from this helper only, and load() goes on with the next name. The
    // failure still counts as fatal, so after SetUp the test body is skipped.
    ASSERT_NE(f, nullptr) << name;
  }
  void load() {
    lib = dlopen(VELARIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    bind(init, "InitializeVirtualDisplayManager");
    bind(add, "AddVirtualDisplay");
    bind(remove, "RemoveVirtualDisplay");
    bind(count, "GetDisplayCount");
    bind(status, "QueryDriverStatus");
    bind(update, "UpdateVirtualDisplay");
    bind(version, "GetDriverVersion");
    bind(cleanup, "CleanupVirtualDisplayManager");
  }
  // Clearing lib lets TearDown call this again after a test has already unloaded the library.
  void unload() {
    if (lib != nullptr) dlclose(lib);
    lib = nullptr;
  }
};

// Linux lists each thread of the process as one entry in /proc/self/task, so threads started
// inside the library are counted too.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int count_code(const std::vector<std::string>& frames, const std::string& code) {
  int n = 0;
  for (const auto& f : frames) n += code_of(f) == code ? 1 : 0;
  return n;
}

// Polls `done` until it holds, for at most a minute.
template <typename F>
bool eventually(F done) {
  const auto until = Clock::now() + std::chrono::minutes(1);
  // The condition is tried before the clock is looked at, so it is tested at least once.
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The call's result; a call still running after a minute ends the test program, since the
// thread it runs on cannot be taken back (and may be eating memory).
template <typename F>
int ends_within_a_minute(F call) {
  // The future of std::async waits for its thread when destroyed, so returning early would hang
  // just as the call does; hence the abort below.
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the call did not end within a minute\n");
    std::abort();
  }
  return result.get();
}

// Loads the library afresh for each test. A test starts its SimDriver, names its folder with
// use(), and only then calls init.
class Velarix : public ::testing::Test {
 protected:
  void SetUp() override { api.load(); }
  // Runs after the test body, whose local SimDriver is already destroyed, so this clean-up has to
  // work with the driver gone. It must come before the unload, which takes the code away.
  void TearDown() override {
    if (api.cleanup != nullptr) api.cleanup();
    api.unload();
    unsetenv("VELARIX_DEVICE_DIR");
  }
  void use(const SimDriver& d) { setenv("VELARIX_DEVICE_DIR", d.dir().c_str(), 1); }
  Api api;
};

TEST_F(Velarix, HostAddsCountsReadsVersionRemovesAndCleansUp) {
  SimDriver driver;
  use(driver);
  ASSERT_EQ(api.init(), 0);
  // -7 is no index, so the values 0 and 1 below must have been written by the calls.
  int first = -7, second = -7;
  ASSERT_EQ(api.add(&first), 0);
  ASSERT_EQ(api.add(&second), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(api.count(), 2);
  EXPECT_EQ(api.status(), 0);

  std::array<char, 16> text;
  text.fill('#');
  // A length of 4 leaves room for three characters and the terminator, so "10.12" is cut to "10."
  // in bytes 0..3 and byte 4 keeps its '#'. A cut text still counts as success.
  ASSERT_EQ(api.version(text.data(), 4), 0);
  EXPECT_STREQ(text.data(), "10.");
  EXPECT_EQ(text[4], '#') << "nothing written past the given length";
  ASSERT_EQ(api.version(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_STREQ(text.data(), "10.12");
  text.fill('#');
  // With a length of 1 only the terminator fits.
  ASSERT_EQ(api.version(text.data(), 1), 0);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(text[1], '#');
  // A null buffer or a length of 0 is no error: the call succeeds with nowhere to write.
  EXPECT_EQ(api.version(nullptr, 8), 0);
  EXPECT_EQ(api.version(text.data(), 0), 0);

  EXPECT_EQ(api.update(), 0);
  EXPECT_EQ(api.remove(0), 0);
  EXPECT_EQ(api.count(), 1);
  EXPECT_EQ(api.remove(0), -1) << "the driver has no monitor 0 any more";
  // A negative index is refused with -5, apart from the -1 of a request that the driver fails.
  EXPECT_EQ(api.remove(-1), -5);
  api.cleanup();
  EXPECT_EQ(api.count(), -1);
  EXPECT_EQ(api.status(), 8);
  // Initialised again after clean-up.
  ASSERT_EQ(api.init(), 0);
  // Clean-up does not remove monitors: monitor 1, added before it, is still there and counted.
  EXPECT_EQ(api.count(), 1);
}

TEST_F(Velarix, CallsBeforeInitialisationAndAfterCleanupTouchNothing) {
  SimDriver driver;
  use(driver);
  // Both rounds make the same calls and expect the same answers. Round 0 ends with an init and a
  // clean-up, which put the library into the state that round 1 checks.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before initialisation" : "after clean-up");
    int index = 1234;
    char text[8] = "xxxxxxx";
    EXPECT_EQ(api.add(&index), -2);
    EXPECT_EQ(index, 1234);
    EXPECT_EQ(api.remove(0), -2);
    EXPECT_EQ(api.remove(-1), -2) << "the initialisation test comes first";
    EXPECT_EQ(api.count(), -1);
    EXPECT_EQ(api.status(), 8);
    EXPECT_EQ(api.update(), -2);
    EXPECT_EQ(api.version(text, 8), -2);
    EXPECT_STREQ(text, "xxxxxxx");
    // Clean-up without a preceding init, or a second one in a row, must be harmless.
    api.cleanup();
    if (round == 0) {
      // Checked before the init below, which sends a keep-alive of its own.
      EXPECT_TRUE(driver.requests().empty());
      ASSERT_EQ(api.init(), 0);
      api.cleanup();
    }
  }
}

TEST_F(Velarix, RequestsCarryTheDriversCodesAndBytes) {
  // Monitors 0, 1 and 2 exist from the start, so index 2 can be removed and the next add gets it
  // back.
  SimDriver driver({"--monitors", "3"});
  use(driver);
  ASSERT_EQ(api.init(), 0);
  auto frames = driver.requests();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(code_of(frames[0]), kUpdateHex) << "one keep-alive right after the device is opened";
  // Digit 16 is byte 8, just after id and code. The remaining 40 bytes are the output size, the
  // zero word and the input, which makes 80 digits.
  EXPECT_EQ(frames[0].substr(16), std::string(80, '0')) << "no output, an input of 32 zero bytes";

  // Only eight bits of an index reach the driver: 256 and 258 would remove monitors 0 and 2, so
  // they are refused without a request.
  EXPECT_EQ(api.remove(256), -5);
  EXPECT_EQ(api.remove(258), -5);
  EXPECT_EQ(api.remove(2), 0);
  EXPECT_EQ(api.remove(2), -1);
  int index = -1;
  ASSERT_EQ(api.add(&index), 0);
  EXPECT_EQ(index, 2);
  char text[8];
  ASSERT_EQ(api.version(text, 8), 0);
  api.cleanup();

  std::vector<std::string> mine;
  // Keep-alives arrive by the clock, in numbers that vary, so they are taken out before the order
  // of the others is checked.
  for (const auto& f : driver.requests()) {
    if (code_of(f) != kUpdateHex) mine.push_back(f);
  }
  // Two removes, one add and one version request; the refused 256 and 258 left no frame. A remove
  // carries its index in the second input byte: "0002" and 60 zeros are the 32 bytes. The second
  // remove was sent although monitor 2 was gone, so it is the driver that fails it.
  ASSERT_EQ(mine.size(), 4u);
  // id | code | output size | zero | input
  EXPECT_EQ(mine[0].substr(8),
            std::string(kRemoveHex) + "00000000" + "00000000" + "0002" + std::string(60, '0'));
  EXPECT_EQ(mine[1].substr(8),
            std::string(kRemoveHex) + "00000000" + "00000000" + "0002" + std::string(60, '0'));
  // Add and version each ask for four bytes of output, 04000000 in little-endian; remove asks for
  // none.
  EXPECT_EQ(mine[2].substr(8),
            std::string(kAddHex) + "04000000" + "00000000" + std::string(64, '0'));
  EXPECT_EQ(mine[3].substr(8),
            std::string(kVersionHex) + "04000000" + "00000000" + std::string(64, '0'));
  // Request ids are distinct.
  std::set<std::string> ids;
  // Keep-alives are included, since they share the connection. The log is read twice here, which
  // agrees only because clean-up has ended the keep-alive.
  for (const auto& f : driver.requests()) ids.insert(f.substr(0, 8));
  EXPECT_EQ(ids.size(), driver.requests().size());
}

TEST_F(Velarix, DeviceStatusFollowsTheDeviceManagersFlagsAndProblems) {
  SimDriver driver;
  use(driver);
  ASSERT_EQ(api.init(), 0);
  struct Case {
    const char* status;
    int expected;
  };
  // Each case gives flags and a problem number. With 0x8 and 0x400 set, the number picks the
  // answer: 43 gives 5, and one without an answer of its own, such as 1, gives 3. Without 0x8 the
  // answer is 4 even for problem 43.
  const Case cases[] = {
      {"0x8 0", 0},    {"0x408 0", 3},  {"0x408 14", 6}, {"0x408 22", 4},
      {"0x408 29", 4}, {"0x408 32", 7}, {"0x408 43", 5}, {"0x408 1", 3},
      {"0x0 0", 4},    {"0x400 43", 4},  // not started: disabled, whatever the problem
  };
  for (const auto& c : cases) {
    // The state changes under an initialised library, so status() has to ask again at each call
    // and may not keep an earlier answer.
    ASSERT_EQ(driver.control(std::string("status ") + c.status), "ok");
    EXPECT_EQ(api.status(), c.expected) << c.status;
  }
}

TEST_F(Velarix, InitialisationRefusesADriverThatIsNotReadyOrNotFound) {
  struct Case {
    std::vector<std::string> args;
    int expected;
    const char* why;
  };
  // A '|' separates the texts of a hardware id list. The comparison is exact: another case or one
  // more character makes the device unknown, which is reported with the same -3 as a device that
  // is not ready.
  const std::vector<Case> cases = {
      {{"--status", "0x0 0"}, -3, "disabled device"},
      {{"--status", "0x408 43"}, -3, "failed device"},
      {{"--no-device"}, -3, "no display-class device"},
      {{"--hardware-id", "root\\parsec\\vda"}, -3, "the id differs in case"},
      {{"--hardware-id", "Root\\Parsec\\VDA2"}, -3, "a longer id"},
      {{"--hardware-id-type", "4"}, -3, "not a text value"},
      {{"--hardware-id", "Root\\Parsec\\VDA|Other"}, 0, "only the first text counts"},
      {{"--hardware-id-type", "1", "--hardware-id", "Root\\Parsec\\VDA"}, 0, "a single text"},
      {{"--dead-interface"}, 0, "the first interface cannot be opened, the second can"},
  };
  for (const auto& c : cases) {
    // Each case has its own driver and folder while the library stays loaded, so init must look up
    // the folder anew each time. The clean-up at the end of the loop runs while this driver still
    // lives.
    SimDriver driver(c.args);
    use(driver);
    EXPECT_EQ(api.init(), c.expected) << c.why;
    if (c.expected != 0) {
      EXPECT_TRUE(driver.requests().empty()) << c.why << ": nothing is opened";
      EXPECT_EQ(api.count(), -1) << c.why;
    }
    api.cleanup();
  }
}

TEST_F(Velarix, NoInterfaceMeansTheDeviceCannotBeOpened) {
  SimDriver driver;
  use(driver);
  // The device is still found and ready; only the way to open it is gone. That gives -1 instead of
  // the -3 of a device that fails the checks.
  fs::remove_all(driver.dir() + "/interfaces");
  EXPECT_EQ(api.init(), -1);
  EXPECT_EQ(api.count(), -1);
  EXPECT_TRUE(driver.requests().empty());
}

TEST_F(Velarix, OnlyAttachedMonitorsOfTheDriverAreCountedAndEightIsTheLimit) {
  // Seven plus the lower-case psccdd0 make 8: the mark is matched without regard to case. DEL4321
  // lacks the mark, and the last one has flags 0x0 where the attached ones have 0x3.
  SimDriver driver({"--monitors", "7", "--other-monitor", "0x3 MONITOR\\psccdd0\\lower",
                    "--other-monitor", "0x3 MONITOR\\DEL4321\\0", "--other-monitor",
                    "0x0 MONITOR\\PSCCDD0\\detached"});
  use(driver);
  ASSERT_EQ(api.init(), 0);
  EXPECT_EQ(api.count(), 8) << "seven of the driver's and the lower-case one";
  int index = 99;
  EXPECT_EQ(api.add(&index), -4);
  EXPECT_EQ(index, 99);
  EXPECT_EQ(count_code(driver.requests(), kAddHex), 0) << "no request is sent at the limit";
  // One removal brings the count from 8 to 7, below the limit, and the add gets the freed index 0.
  ASSERT_EQ(api.remove(0), 0);
  EXPECT_EQ(api.add(&index), 0);
  EXPECT_EQ(index, 0);
}

TEST_F(Velarix, AnUnansweredRequestTimesOutAndItsLateAnswerIsDropped) {
  SimDriver driver;
  use(driver);
  ASSERT_EQ(api.init(), 0);
  ASSERT_EQ(driver.control("hang version"), "ok");
  char text[16] = "untouched";
  auto start = Clock::now();
  EXPECT_EQ(api.version(text, 16), -1);
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The limit lies near five seconds. The upper bound leaves room for a slow machine, the lower
  // one shows that the call really waited.
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 7.0);
  EXPECT_STREQ(text, "untouched");

  // An add the driver carries out but answers after the time limit: the host sees a failure,
  // its int stays as it was, the late answer is not taken for the next request's, and the
  // monitor the host was told does not exist is removed again.
  ASSERT_EQ(driver.control("delay add 5400"), "ok");
  ASSERT_EQ(driver.control("normal version"), "ok");
  int index = 77;
  EXPECT_EQ(api.add(&index), -1);
  EXPECT_EQ(index, 77);
  ASSERT_EQ(driver.control("normal add"), "ok");
  // Sent while the late add answer may still be on its way. Both answers have four bytes of
  // output, so only the request id keeps them apart.
  ASSERT_EQ(api.version(text, 16), 0);
  EXPECT_STREQ(text, "10.12");
  // The removal follows the late answer, not a call of the host, so the test has to wait for it.
  EXPECT_TRUE(eventually([&] { return api.count() == 0; })) << "the late monitor stays";
  auto removes = driver.requests();
  std::erase_if(removes, [](const std::string& f) { return code_of(f) != kRemoveHex; });
  ASSERT_EQ(removes.size(), 1u);
  // Digit 32 is byte 16, where the input begins; its first two bytes hold the index.
  EXPECT_EQ(removes[0].substr(32, 4), "0000") << "monitor 0, the one the late add made";
  // Index 0 is free again, which shows that the removal reached the driver.
  ASSERT_EQ(api.add(&index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(api.count(), 1);
}

TEST_F(Velarix, AnAddAnsweredWithAnIndexNoRemoveCouldNameFails) {
  SimDriver driver;
  use(driver);
  ASSERT_EQ(api.init(), 0);
  struct Case {
    const char* output;
    int result, index;
  };
  // The bound is 255, the highest index remove() accepts. 256 would be refused there with -5, and
  // the two large values turn negative as an int, so such a monitor could never be removed by the
  // host. An index still at 5 means the call did not write it.
  for (const Case& k : {Case{"0xFFFFFFFF", -1, 5}, Case{"256", -1, 5}, Case{"0x80000000", -1, 5},
                        Case{"255", 0, 255}, Case{"0", 0, 0}}) {
    ASSERT_EQ(driver.control(std::string("answer add ") + k.output), "ok");
    int index = 5;
    EXPECT_EQ(api.add(&index), k.result) << k.output;
    EXPECT_EQ(index, k.index) << k.output;
  }
}

TEST_F(Velarix, DeviceFilesThatAreNotShortRegularFilesAreNotRead) {
  SimDriver driver({"--monitors", "2"});
  use(driver);
  ASSERT_EQ(api.init(), 0);
  ASSERT_EQ(api.count(), 2);
  const fs::path display = fs::path(driver.dir()) / "display";
  const fs::path status = fs::path(driver.dir()) / "devices" / "0" / "status";
  const fs::path kept = fs::path(driver.dir()) / "display.kept";
  // The list is set aside, not deleted, so that a link can lead back to it below.
  fs::rename(display, kept);
  // A FIFO with no writer (its open would wait for one), an endless device, a file far longer
  // than any list of monitors.
  ASSERT_EQ(::mkfifo(display.c_str(), 0600), 0);
  // A list that cannot be read counts as no monitors, 0, and not as the -1 of an uninitialised
  // library.
  EXPECT_EQ(ends_within_a_minute([&] { return api.count(); }), 0) << "a FIFO";
  fs::remove(display);
  fs::create_symlink("/dev/zero", display);
  EXPECT_EQ(ends_within_a_minute([&] { return api.count(); }), 0) << "/dev/zero";
  fs::remove(display);
  {
    std::ofstream big(display, std::ios::binary);
    // About 6.9 MB, and each line would count as an attached monitor. An answer of 0 therefore
    // shows that the file is refused as a whole and not read up to some length.
    for (int i = 0; i < 200'000; ++i) big << "monitor 0x3 MONITOR\\PSCCDD0\\" << i << "\n";
  }
  EXPECT_EQ(ends_within_a_minute([&] { return api.count(); }), 0) << "a long file";
  fs::remove(display);
  // The link is followed and its target judged: /dev/zero was refused above, this regular file is
  // accepted.
  fs::create_symlink(kept, display);
  EXPECT_EQ(api.count(), 2) << "a link to the list is read";

  fs::remove(status);
  ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
  // A status that cannot be read has its own answer, 2, different from those for the device
  // states.
  EXPECT_EQ(ends_within_a_minute([&] { return api.status(); }), 2) << "the status is not read";
}

TEST_F(Velarix, ADriverThatVanishesMidRequestFailsAtOnce) {
  SimDriver driver;
  use(driver);
  ASSERT_EQ(api.init(), 0);
  ASSERT_EQ(driver.control("hang version"), "ok");
  // The kill comes 300 ms into the call, while the version request is waiting for an answer that
  // never comes.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    driver.kill();
  });
  char text[8];
  auto start = Clock::now();
  EXPECT_EQ(api.version(text, 8), -1);
  killer.join();
  // Well below the time limit of about five seconds, so it is the lost connection that ends the
  // wait, not the clock.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
  int index = 5;
  // Later requests on the lost connection fail as well, and the caller's int stays as it was.
  EXPECT_EQ(api.add(&index), -1);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(api.update(), 0) << "its outcome is not examined";
  auto cleanup_start = Clock::now();
  api.cleanup();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - cleanup_start).count(), 2.0);
}

TEST_F(Velarix, KeepAliveRunsWhileInitialisedAndCleanupWaitsForItsPendingRequest) {
  SimDriver driver;
  use(driver);
  // The driver is a separate process, so the difference from this count is the library's own
  // threads.
  const int before = thread_count();
  ASSERT_EQ(api.init(), 0);
  ASSERT_EQ(api.init(), 0);
  EXPECT_EQ(thread_count(), before + 1) << "a second initialisation starts no second thread";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // One keep-alive at opening and about ten in 1000 ms make roughly 11. The lower bound allows for
  // a busy machine; the upper one would catch a second keep-alive thread, with about 20.
  int updates = count_code(driver.requests(), kUpdateHex);
  EXPECT_GE(updates, 5) << "about one keep-alive every 100 ms";
  EXPECT_LE(updates, 13);

  ASSERT_EQ(driver.control("hang update"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a keep-alive is now pending
  auto start = Clock::now();
  api.cleanup();
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The pending keep-alive is never answered, so clean-up must get past it well before the five
  // seconds that a version request waits.
  EXPECT_LT(waited, 1.5);
  // The thread has ended by the time clean-up returns, not some time later.
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(api.count(), -1);
  int after_cleanup = count_code(driver.requests(), kUpdateHex);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_code(driver.requests(), kUpdateHex), after_cleanup)
      << "no keep-alive after clean-up";

  ASSERT_EQ(driver.control("normal update"), "ok");
  ASSERT_EQ(api.init(), 0);
  EXPECT_EQ(thread_count(), before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // 400 ms bring about four keep-alives besides the one at opening; more than two are enough to
  // show that a new thread runs.
  EXPECT_GT(count_code(driver.requests(), kUpdateHex), after_cleanup + 2);
}

TEST_F(Velarix, UnloadingWithoutCleanupStopsTheKeepAlive) {
  SimDriver driver;
  use(driver);
  const int before = thread_count();
  ASSERT_EQ(api.init(), 0);
  EXPECT_EQ(thread_count(), before + 1);
  // Also keeps TearDown from calling into the unloaded library; its unload() then finds lib null
  // and does nothing.
  api.cleanup = nullptr;  // the host forgets to clean up
  api.unload();
  // The thread must have ended before dlclose returns, since its code is unmapped with the
  // library.
  EXPECT_EQ(thread_count(), before);
  int seen = static_cast<int>(driver.requests().size());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(static_cast<int>(driver.requests().size()), seen);
}

TEST(VelarixLibrary, ExportsExactlyTheEightCalls) {
  FILE* nm = popen("nm -D --defined-only " VELARIX_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    auto space = l.rfind(' ');
    // The name is what follows the last space of an nm line. Without a space rfind gives npos, and
    // npos + 1 wraps to 0, so the whole line is taken.
    names.insert(l.substr(space + 1));
  }
  ASSERT_EQ(pclose(nm), 0);
  const std::set<std::string> expected = {"AddVirtualDisplay",
                                          "CleanupVirtualDisplayManager",
                                          "GetDisplayCount",
                                          "GetDriverVersion",
                                          "InitializeVirtualDisplayManager",
                                          "QueryDriverStatus",
                                          "RemoveVirtualDisplay",
                                          "UpdateVirtualDisplay"};
  // Comparing whole sets fails for a missing call and equally for an additional exported symbol.
  EXPECT_EQ(names, expected);
}

TEST(VelarixLibrary, ACHostRunsTheWholeSequence) {
  SimDriver driver;
  // The folder is set for the child command only, so this process's environment stays unchanged.
  // 2>&1 brings the host's error text into the pipe and so into the failure message.
  std::string command = std::string("VELARIX_DEVICE_DIR=") + driver.dir() +
                        " " VELARIX_C_HOST " " VELARIX_LIBRARY " 2>&1";
  FILE* host = popen(command.c_str(), "r");
  ASSERT_NE(host, nullptr);
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, host) != nullptr) out += buffer;
  int status = pclose(host);
  // A host ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
