/*
 * Decides whether the capture engine may be used, by a version rule and by a self-test whose
 * outcome is kept in a one-word status file. The self-test writes "testing", grabs a frame on its
 * own thread, then replaces the word with "supported" or "not_supported". If the process dies in
 * between, "testing" stays behind, and the next read reports a crash and turns it into
 * "not_supported". The file is therefore the state shared between runs, and its words must match
 * in the writer and the reader.
 */
#include "src/windows/capture_engine_gate.h"

#include <sstream>
#include <system_error>
#include <thread>

#include "foundation/app_folders.h"
#include "foundation/fd_write.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "platform/os_info/os_info.h"
#include "platform/screen_capture/capture.h"
#include "platform/screen_capture/monitors.h"

namespace brisko::windows {
namespace {

constexpr const char* kTarget = "recorder_lib::windows";

// Replaces the whole content of the file with the word. The error text is set on failure and left
// alone on success.
bool write_word(const std::filesystem::path& file, std::string_view word, std::string& error) {
  if (!write_whole_file(file, word)) {
    error = "无法写入 " + file.string();
    return false;
  }
  return true;
}

// The test itself: the first display, one frame.
bool capture_one_frame() {
  namespace sc = platform::screen_capture;
  // On a Wayland session a grab is a screen cast, which asks the user through the desktop's
  // picker: a start-up test must not. The cast is tried when a recording starts, where its
  // refusal is the start's answer.
  if (sc::capture_backend() == sc::CaptureBackend::Portal) {
    // True here means "not refused": the self-test goes on to record "supported" although no frame
    // was grabbed.
    log::info(kTarget,
              "✅ 捕获引擎 Wayland 屏幕共享: 不做启动测试抓取（由录制开始时的桌面选择决定）");
    return true;
  }
  auto monitors = sc::list_monitors();
  if (!monitors || monitors->empty()) {
    log::warn(kTarget, "❌ 未找到任何屏幕目标");
    return false;
  }
  const auto& m = monitors->front();
  sc::CaptureOptions options{
      .kind = sc::TargetKind::Screen,
      .rect = {m.x, m.y, static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height)},
      .frame_rate = 1};
  auto capturer = sc::build_capturer(options);
  if (!capturer) {
    log::warn(kTarget, "❌ 捕获引擎 捕获器创建失败: {}", capturer.error());
    return false;
  }
  if (auto started = (*capturer)->start(); !started) {
    log::warn(kTarget, "❌ 捕获引擎 捕获帧失败: {}", started.error());
    return false;
  }
  // The capturer is stopped before the frame is examined, so it is stopped whether or not a frame
  // came.
  auto frame = (*capturer)->next_frame();
  (*capturer)->stop();
  if (!frame) {
    log::warn(kTarget, "❌ 捕获引擎 捕获帧失败: {}", frame.error());
    return false;
  }
  log::debug(kTarget, "✅ 捕获引擎 屏幕捕获测试成功");
  return true;
}

}  // namespace

nlohmann::json to_json(const SystemVersionRecord& info) {
  return nlohmann::ordered_json{{"major", info.major},
                                {"minor", info.minor},
                                {"build", info.build},
                                {"revision", info.revision},
                                {"full_version", info.full_version},
                                {"version_name", info.version_name}};
}

std::string version_name(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  if (major == 6) {
    switch (minor) {
      case 0:
        return "Windows Vista";
      case 1:
        return "Windows 7";
      case 2:
        return "Windows 8";
      case 3:
        return "Windows 8.1";
      default:
        return "Windows " + std::to_string(major) + "." + std::to_string(minor);
    }
  }
  // Both systems are told apart by the build alone, as major and minor are 10 and 0 for each:
  // 22631 gives Windows 11, 19045 gives Windows 10.
  if (major == 10 && minor == 0) return build >= 22000 ? "Windows 11" : "Windows 10";
  return "Windows " + std::to_string(major) + "." + std::to_string(minor);
}

SystemVersionRecord get_windows_version() {
  const auto v = platform::os_info::read_version();
  SystemVersionRecord info;
  info.major = v.major;
  info.minor = v.minor;
  info.build = v.build;
  info.revision = v.revision;
  // Major and minor are left out: build 19045 with revision 3000 gives "19045.3000".
  info.full_version = std::to_string(v.build) + "." + std::to_string(v.revision);
  info.version_name = version_name(v.major, v.minor, v.build);
  return info;
}

bool is_capture_engine_unsupported(std::uint32_t build, std::uint32_t revision) {
  // Builds above 19045 pass with any revision, and builds below it fail with any revision. On
  // 19045 itself the revision must be at least 4999 or be one of the two listed exceptions, so
  // 4998 fails while 3693 passes.
  const bool supported = build > 19045 || (build == 19045 && revision >= 4999) ||
                         (build == 19045 && (revision == 3693 || revision == 2965));
  return !supported;
}

bool is_capture_engine_unsupported() {
  const SystemVersionRecord v = get_windows_version();
  log::debug(kTarget, "📊 Windows 构建号 {},{}", v.build, v.full_version);
  const bool unsupported = is_capture_engine_unsupported(v.build, v.revision);
  if (unsupported) {
    log::debug(kTarget, "📊 Windows 构建号 {} < 19045.4999且不等于19045.3693", v.full_version);
  } else {
    log::debug(kTarget, "📊 Windows 构建号 {} >= 19045.4999或等于19045.3693", v.full_version);
  }
  return unsupported;
}

// The application-data folder is the roaming one, beside the first-launch markers.
std::filesystem::path capture_engine_status_file() {
  return app_folders::config_folder() / ".capture_engine_status";
}

// Reading can change the file, see the "testing" case. It must not run while a self-test is in
// progress, because the marker of a live test looks the same as that of a crashed one. A missing
// file, an unreadable one and an unknown word all give NotRecorded.
CaptureEngineStatus read_capture_engine_status() {
  auto text = read_regular_file(capture_engine_status_file(), file_limits::kSettings);
  if (!text) return CaptureEngineStatus::NotRecorded;
  const std::string_view word = text::trim(*text);
  if (word == "supported") return CaptureEngineStatus::Supported;
  if (word == "not_supported") return CaptureEngineStatus::NotSupported;
  if (word == "testing") {
    log::warn(kTarget,
              "⚠️ 检测到上次 捕获引擎 测试导致崩溃，标记为不可用");
    std::string ignored;
    // Once this is written, the crash is reported a single time and later reads give NotSupported.
    write_word(capture_engine_status_file(), "not_supported", ignored);
    return CaptureEngineStatus::CrashedDuringTest;
  }
  return CaptureEngineStatus::NotRecorded;
}

bool run_capture_engine_self_test() {
  const std::filesystem::path folder = app_folders::config_folder();
  const std::filesystem::path file = capture_engine_status_file();
  std::error_code ec;
  // The error code overload does not throw for a file system error; a folder that could not be
  // made shows up as a failed write below.
  std::filesystem::create_directories(folder, ec);
  std::string error;
  // The marker has to be written before the capture starts, since a crash leaves no later chance
  // to record it. If the write fails the test still runs, but a crash would then go unnoticed by
  // the next read.
  if (!write_word(file, "testing", error)) {
    log::warn(kTarget, "⚠️ 写入 捕获引擎 测试标记失败: {}", error);
  }
  log::info(kTarget, "🧪 开始测试 捕获引擎 屏幕捕获（崩溃恢复模式）...");
  bool result = false;
  std::thread test = threads::start("engine-test", [folder, file, &result] {
    bool ok = false;
    // A thrown fault is turned into ok == false, so the verdict below is still written and
    // "testing" does not stay behind.
    try {
      ok = capture_one_frame();
    } catch (const std::exception& e) {
      log::warn(kTarget, "❌ 捕获引擎 测试线程发生 panic: {}", e.what());
    } catch (...) {
      log::warn(kTarget, "❌ 捕获引擎 测试线程发生 panic: {}", "unknown fault");
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string write_error;
    if (!write_word(file, ok ? "supported" : "not_supported", write_error)) {
      log::warn(kTarget, "⚠️ 写入 捕获引擎 状态标记失败: {}", write_error);
    }
    result = ok;
  });
  // The thread writes to the local result by reference, so it must be joined before this function
  // returns. The join also makes that write visible here.
  test.join();
  return result;
}

}  // namespace brisko::windows
