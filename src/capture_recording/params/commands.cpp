/*
 * Binds command names to the functions for recording parameters, window listing and duration
 * estimates. The two parameter commands are registered as synchronous, the others as coroutines.
 * Listing windows and estimating a duration are handed to a blocking worker and awaited, while the
 * two start commands call their function directly.
 */
#include "src/capture_recording/params/commands.h"

#include <exception>

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "src/capture_recording/params/duration_estimate.h"
#include "src/capture_recording/params/recording_params.h"
#include "src/capture_recording/params/window_list.h"

namespace brisko::capture_recording {

namespace {
template <class T>
using awaitable = boost::asio::awaitable<T>;
using screens::ScreenManager;

// The window list reads the X server on a blocking worker; a worker that fails is reported.
awaitable<Result<std::vector<CapturableWindow>>> get_capturable_windows_task() {
  // A placeholder, as the variable must exist before the try block; either the worker's result or
  // one of the handlers replaces it.
  Result<std::vector<CapturableWindow>> result = fail("");
  try {
    // A named job: g++ 12 mishandles a lambda temporary inside co_await.
    auto job = [] { return get_capturable_windows(); };
    result = co_await runtime::run_blocking(job);
  } catch (const std::exception& e) {
    result = fail(std::string("Failed to execute task: ") + e.what());
  } catch (...) {
    result = fail("Failed to execute task: unknown error");
  }
  // Logging after the try block covers both an error returned by the job and one made from an
  // exception.
  if (!result) log::error(kLogTarget, "❌ 获取可捕获窗口列表失败: {}", result.error());
  co_return result;
}

// The strings are taken by value so that they live in the coroutine frame. The job refers to them
// there while the coroutine is suspended, and the manager has to outlive the job as well.
awaitable<Result<RecordingDurationEstimate>> calculate_recording_duration_task(
    ScreenManager& m, std::string output_path, uint32_t frame_rate, std::string quality,
    std::string preset, uint32_t audio_bitrate) {
  auto job = [&] {
    return calculate_recording_duration(m, output_path, frame_rate, quality, preset, audio_bitrate);
  };
  auto result = co_await runtime::run_blocking(job);
  co_return result;
}

awaitable<Status> start_window_recording_task(uint64_t handle, std::string output_path) {
  co_return start_window_recording(handle, output_path);
}
awaitable<Status> start_area_recording_task(std::string output_path, uint64_t screen_id,
                                            std::array<uint32_t, 4> bounds) {
  co_return start_area_recording(output_path, screen_id, bounds);
}
}  // namespace

// The argument descriptors stand in the same order as the parameters of the function they feed;
// their strings are the keys looked up in the call's JSON. start_window_recording takes the handle
// first, start_area_recording the path first.
void register_recording_params_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("get_recording_params", &get_recording_params);
  t.add_sync("set_recording_params_cmd", &set_recording_params_cmd,
             Json<RecordingParams>{"params"});
  t.add_async("calculate_recording_duration", &calculate_recording_duration_task,
              State<ScreenManager>{"screenManager"}, Json<json::FilePath>{"outputPath"},
              Json<uint32_t>{"frameRate"}, Json<std::string>{"quality"},
              Json<std::string>{"preset"}, Json<uint32_t>{"audioBitrate"});
  t.add_async("start_window_recording", &start_window_recording_task,
              Json<uint64_t>{"windowHandle"}, Json<json::FilePath>{"outputPath"});
  t.add_async("start_area_recording", &start_area_recording_task,
              Json<json::FilePath>{"outputPath"}, Json<uint64_t>{"screenId"},
              Json<std::array<uint32_t, 4>>{"bounds"});
  // Both names run the same task, so their replies have the same form.
  t.add_async("get_windows", &get_capturable_windows_task);
  t.add_async("list_capture_windows_engine", &get_capturable_windows_task);
}

}  // namespace brisko::capture_recording
