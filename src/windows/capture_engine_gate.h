// The system version record, the capture-engine gate and the crash-safe self-test of the
// capture engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace brisko::windows {

struct SystemVersionRecord {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;
  std::string full_version;
  std::string version_name;
};
nlohmann::json to_json(const SystemVersionRecord& info);

// Reads the version afresh; never fails.
SystemVersionRecord get_windows_version();
std::string version_name(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

// True when the capture engine must not be used on this build (the Desktop Duplication
// capturer is used instead).
bool is_capture_engine_unsupported();
bool is_capture_engine_unsupported(std::uint32_t build, std::uint32_t revision);

enum class CaptureEngineStatus { Supported, NotSupported, CrashedDuringTest, NotRecorded };

// `.capture_engine_status` in the application-data folder.
std::filesystem::path capture_engine_status_file();
CaptureEngineStatus read_capture_engine_status();
// Blocks until the test has ended; true when the engine delivered a frame.
bool run_capture_engine_self_test();

}  // namespace brisko::windows
