#include "src/scheduler/executor.h"

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/app_folders.h"
#include "foundation/events.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"
#include "platform/power/power.h"
#include "platform/shell/shell.h"
#include "src/capture_recording/recorder/commands.h"
#include "src/capture_recording/recorder/session.h"
#include "src/screens/manager.h"

namespace brisko::scheduler {

namespace fs = std::filesystem;
namespace recorder = capture_recording::recorder;

namespace {

constexpr auto kTarget = kExecutorTarget;
constexpr const char* kDefaultFolderName = "brisko录屏文件";
// How often an after-recording action looks whether the recording it follows has stopped.
constexpr auto kRecordingPoll = std::chrono::milliseconds(100);

// The longest a stop or an after-recording action waits for a scheduled start under way: the
// start's capture handshake and its sound sources come up well within it.
constexpr auto kStartUnderWayBound = std::chrono::milliseconds(60'000);

std::mutex g_services_mutex;
ExecutorServices g_services;

// Scheduled recordings whose start is under way, from the task's run until the recorder has
// answered. A stop (or an after-recording action) that comes meanwhile is for the recording
// this start brings: it is not running yet, and on a busy machine its start may take seconds.
class StartsUnderWay {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    settled_.notify_all();
  }
  // False when a start was still under way after `bound`.
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return settled_.wait_for(lock, bound, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  int count_ = 0;
};

StartsUnderWay& starts_under_way() {
  // Never destroyed: a start's job may still end while the process exits.
  static StartsUnderWay* starts = new StartsUnderWay();
  return *starts;
}

void wait_for_starts_under_way() {
  if (!starts_under_way().wait(kStartUnderWayBound)) {
    log::warn(kTarget, "⚠️ 定时录制仍在启动中 (超过 {} 秒)，不再等待",
              kStartUnderWayBound.count() / 1000);
  }
}

ExecutorServices services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

void real_wait_recording_finished(const std::optional<std::string>& recording_id,
                                  std::chrono::milliseconds bound) {
  wait_for_starts_under_way();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The page stops its recording when it gets the stop event; until then it still runs.
  while (std::chrono::steady_clock::now() < deadline && recorder::is_recording()) {
    if (recording_id && recorder::running_recording_id() != recording_id) break;
    std::this_thread::sleep_for(kRecordingPoll);
  }
  // The stopped recording's mixer and encoder, each within the stop's own bound.
  recorder::wait_stopped_recording_finished();
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump() + ")" : std::string("None");
}

std::optional<std::string> string_member(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer from 0 to 2^64-1.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer from -2^63 to 2^63-1.
std::optional<std::int64_t> signed_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool bool_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string new_recording_id() {
  static constexpr char kBase36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::string tail;
  for (int i = 0; i < 9; ++i) tail += kBase36[random() % 36];
  return "scheduled_" + std::to_string(system_now_ms()) + "_" + tail;
}

std::string target_debug_text(const screens::ScreenCaptureTarget& target) {
  if (const auto* w = std::get_if<screens::WindowCapture>(&target))
    return "Window { id: " + std::to_string(w->id) + " }";
  if (const auto* s = std::get_if<screens::ScreenCapture>(&target))
    return "Screen { id: " + std::to_string(s->id) + " }";
  const auto& a = std::get<screens::AreaCapture>(target);
  return "Area { screen: " + std::to_string(a.screen) +
         ", bounds: " + screens::to_debug_text(a.bounds) + " }";
}

// The desktop folder as xdg-user-dirs records it, else ~/Desktop.
fs::path desktop_folder() {
  const fs::path home = app_folders::home();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path dirs =
      (config && *config ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  std::istringstream in(read_regular_file(dirs, file_limits::kSettings).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return value;
  }
  return home / "Desktop";
}

// A start counted under way (starts_under_way().begin()) by the one who spawns it; counted
// out as soon as the recorder has answered.
runtime::awaitable<void> start_scheduled_recording(ipc::StateStore* states, ScheduledRecording* raw,
                                                   std::string* recording_id_raw) {
  std::unique_ptr<ScheduledRecording> plan(raw);
  std::unique_ptr<std::string> recording_id(recording_id_raw);
  auto* manager = states->get<screens::ScreenManager>();
  if (!manager) {
    starts_under_way().end();
    log::error(kTarget, "❌ 定时录制启动失败: {}", "ScreenManager 未注册");
    co_return;
  }
  ExecutorServices s = services();
  const fs::path folder = s.recordings_folder ? s.recordings_folder() : default_recordings_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string output = (folder / plan->file_name).string();
  auto job = [&] {
    struct Settled {
      ~Settled() { starts_under_way().end(); }
    } settled;
    return recorder::start_recording(*manager, plan->inputs, output, *recording_id);
  };
  Status started = co_await runtime::run_blocking(job);
  if (!started) {
    log::error(kTarget, "❌ 定时录制启动失败: {}", started.error());
    co_return;
  }
  log::info(kTarget, "✅ 定时录制启动成功");
  if (plan->duration_ms == 0) co_return;
  // The duration counts from the recording's start, not from the task's run: a start that took
  // a while still gives the whole duration.
  co_await runtime::sleep_for(std::chrono::milliseconds(plan->duration_ms));
  // Only the recording this task's start began: a recording the user started stays.
  auto stop = [&] { return recorder::stop_recording_session(*recording_id); };
  Status stopped = co_await runtime::run_blocking(stop);
  if (stopped) {
    log::info(kTarget, "✅ 定时录制已自动停止");
  } else {
    log::error(kTarget, "❌ 停止录制失败: {}", stopped.error());
  }
}

bool recorder_page_open() {
  ExecutorServices s = services();
  if (s.recorder_page_open) return s.recorder_page_open();
  return shell::is_running() && shell::window_exists("screen");
}

// A page's scheduled recording when no recorder page is open to take it (its window was closed,
// or no window runs at all): the program records the selected screen itself, under the
// recording id of the task pair, so that the pair's stop ends exactly this recording.
Status start_page_recording_here(ipc::StateStore* states, const nlohmann::json& params) {
  auto recording_id = string_member(params, "recordingId");
  if (!recording_id) return fail("录制窗口未打开，且任务没有 recordingId，无法开始录制");
  auto plan = plan_scheduled_recording(states, nlohmann::json::object());
  if (!plan) return fail(plan.error());
  log::info(kTarget, "🎬 [定时任务] 录制窗口未打开，直接开始录制: {} -> {}",
            target_debug_text(plan->inputs.capture_target), plan->file_name);
  starts_under_way().begin();
  runtime::spawn(start_scheduled_recording(states, new ScheduledRecording(std::move(*plan)),
                                           new std::string(*recording_id)));
  return ok();
}

runtime::awaitable<void> exit_app_delayed() {
  ExecutorServices s = services();
  co_await runtime::sleep_for(s.exit_delay);
  if (s.exit_app) {
    s.exit_app(0);
  } else {
    shell::exit(0);
  }
}

runtime::awaitable<void> execute_command_task(ipc::StateStore* states, std::string* command_raw,
                                              nlohmann::json* params_raw, RunKind kind) {
  std::unique_ptr<std::string> command(command_raw);
  std::unique_ptr<nlohmann::json> params(params_raw);
  Status r = co_await dispatch_command(states, *command, std::move(*params), kind);
  if (r) {
    log::debug(kTarget, "✅ 定时命令执行成功: {}", *command);
  } else {
    log::error(kTarget, "❌ 定时命令执行失败: {} - {}", *command, r.error());
  }
}

// The after-recording action of a stop task, once the recording it ends has been written.
runtime::awaitable<Status> run_after_recording_action(std::string action,
                                                      std::optional<std::string> recording_id,
                                                      RunKind kind) {
  const bool acts = action == "shutdown" || action == "sleep" || action == "close_app";
  if (!acts) {
    log::debug(kTarget, "✅ [定时任务] 无需执行额外动作");
    co_return ok();
  }
  if (kind == RunKind::CatchUp) {
    // A stop that comes late (the program was not running, or the task was paused) must not
    // switch the machine off or lock it under a user who is back at it.
    log::warn(kTarget,
              "⏭️ [定时任务] 补执行的停止任务不执行录制完成后的动作: {}",
              action);
    co_return ok();
  }
  ExecutorServices s = services();
  auto wait = [&] {
    if (s.wait_recording_finished) {
      s.wait_recording_finished(recording_id, kRecordingFinishBound);
    } else {
      real_wait_recording_finished(recording_id, kRecordingFinishBound);
    }
  };
  co_await runtime::run_blocking(wait);
  if (action == "shutdown") {
    log::info(kTarget, "💤 [定时任务] 准备关机...");
    auto off = [] { return power::power_off(); };
    Status r = co_await runtime::run_blocking(off);
    if (!r) co_return fail("执行关机命令失败: " + r.error());
    co_return ok();
  }
  if (action == "sleep") {
    log::info(kTarget, "🔒 [定时任务] 准备锁屏...");
    auto lock = [] { return power::lock_screen(); };
    Status r = co_await runtime::run_blocking(lock);
    if (!r) co_return fail("执行锁屏命令失败: " + r.error());
    co_return ok();
  }
  log::info(kTarget, "👋 [定时任务] 准备关闭应用...");
  runtime::spawn(exit_app_delayed());
  co_return ok();
}

}  // namespace

void set_executor_services(ExecutorServices s) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(s);
}

fs::path default_recordings_folder() {
  if (auto stored = capture_recording::stored_recording_params()) {
    std::lock_guard lock(stored->mutex);
    const fs::path last = stored->params.output_path.value;
    if (last.is_absolute() && last.has_parent_path()) return last.parent_path();
  }
  return desktop_folder() / kDefaultFolderName;
}

std::string scheduled_file_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return std::string("scheduled_recording_") + text + ".mp4";
}

Result<ScheduledRecording> plan_scheduled_recording(ipc::StateStore* states,
                                                    const nlohmann::json& params) {
  const std::string mode = string_member(params, "captureMode").value_or("screen");
  const std::optional<std::uint64_t> screen_id = unsigned_member(params, "screenId");
  const std::uint64_t duration = unsigned_member(params, "duration").value_or(0);
  const bool audio = bool_member(params, "audioEnabled");
  const bool mic = bool_member(params, "micEnabled");
  log::debug(kTarget, "📹 录制参数: mode={}, screen_id={}, duration={}ms, audio={}, mic={}", mode,
             screen_id ? "Some(" + std::to_string(*screen_id) + ")" : std::string("None"), duration,
             audio, mic);
  screens::ScreenCaptureTarget target;
  if (mode == "screen") {
    auto* manager = states ? states->get<screens::ScreenManager>() : nullptr;
    if (!manager) return fail("获取屏幕状态失败: ScreenManager 未注册");
    const screens::ScreenState state = manager->get_state();
    std::uint32_t id = 0;
    Result<std::uint32_t> selected = fail("no screen selected");
    if (state.selected_screen_id) selected = screens::parse_screen_id(*state.selected_screen_id);
    if (screen_id) {
      id = static_cast<std::uint32_t>(*screen_id);
    } else if (selected) {
      id = *selected;
    } else {
      for (const auto& s : state.screens) {
        if (s.is_primary) {
          id = s.id;
          break;
        }
      }
    }
    target = screens::ScreenCapture{id};
  } else if (mode == "window") {
    auto handle = unsigned_member(params, "windowHandle");
    if (!handle) return fail("缺少 windowHandle 参数");
    target = screens::WindowCapture{static_cast<std::uint32_t>(*handle)};
  } else if (mode == "area") {
    screens::AreaCapture area;
    area.screen = static_cast<std::uint32_t>(screen_id.value_or(0));
    nlohmann::json bounds =
        params.is_object() && params.contains("areaBounds") && params["areaBounds"].is_object()
            ? params["areaBounds"]
            : nlohmann::json::object();
    area.bounds.x = static_cast<std::int32_t>(signed_member(bounds, "x").value_or(0));
    area.bounds.y = static_cast<std::int32_t>(signed_member(bounds, "y").value_or(0));
    area.bounds.width = static_cast<std::uint32_t>(unsigned_member(bounds, "width").value_or(800));
    area.bounds.height =
        static_cast<std::uint32_t>(unsigned_member(bounds, "height").value_or(600));
    target = area;
  } else {
    return fail("不支持的录制模式: " + mode);
  }
  ScheduledRecording plan;
  auto& in = plan.inputs;
  in.capture_target = target;
  in.capture_system_audio = audio;
  in.capture_microphone = mic;
  in.app_include_tree = true;
  in.mode = capture_recording::RecordingMode::Studio;
  capture_recording::RecordingSettings settings;
  settings.video.frame_rate = 30;
  // "web", a quality the recording start knows (it warns on any other name).
  settings.video.quality = "web";
  settings.video.preset = "medium";
  settings.video.resolution = "captured";
  settings.video.format = "mp4";
  settings.audio.sample_rate = 48'000;
  settings.audio.bitrate = 128;  // kbit/s, the unit of the recording start
  in.recording_settings = settings;
  plan.duration_ms = duration;
  plan.file_name = scheduled_file_name(std::chrono::system_clock::now());
  return plan;
}

runtime::awaitable<Status> execute_scheduled_recording(ipc::StateStore* states,
                                                       nlohmann::json params) {
  log::debug(kTarget, "🎬 执行定时录制");
  auto plan = plan_scheduled_recording(states, params);
  if (!plan) co_return fail(plan.error());
  log::info(kTarget, "🎬 开始执行定时录制: {} -> {}", target_debug_text(plan->inputs.capture_target),
            plan->file_name);
  // The recording carries an id of its own, so that its stop can only ever end it.
  const std::string recording_id = new_recording_id();
  starts_under_way().begin();
  runtime::spawn(start_scheduled_recording(states, new ScheduledRecording(std::move(*plan)),
                                           new std::string(recording_id)));
  co_return ok();
}

runtime::awaitable<Status> dispatch_command(ipc::StateStore* states, std::string command,
                                            nlohmann::json params, RunKind kind) {
  if (command == "start_recording") {
    Status r = co_await execute_scheduled_recording(states, std::move(params));
    co_return r;
  }
  if (command == "start_screen_recording") {
    if (params.is_object()) params["captureMode"] = "screen";
    Status r = co_await execute_scheduled_recording(states, std::move(params));
    co_return r;
  }
  if (command == "stop_recording") {
    log::debug(kTarget, "🛑 执行停止录制");
    auto job = [] {
      wait_for_starts_under_way();
      return recorder::stop_recording_session(std::nullopt);
    };
    Status r = co_await runtime::run_blocking(job);
    co_return r;
  }
  if (command == "show_recording_toolbar_window") {
    log::debug(kTarget, "🎬 [定时任务] 触发录制开始事件");
    events::emit("scheduled-recording-start", params);
    log::debug(kTarget, "✅ 已发送 scheduled-recording-start 事件到前端");
    // The shell answers on its main thread: ask from the blocking pool.
    auto page_open = [] { return recorder_page_open(); };
    const bool open = co_await runtime::run_blocking(page_open);
    if (!open) co_return start_page_recording_here(states, params);
    co_return ok();
  }
  if (command == "stop_recording_with_id") {
    const auto recording_id = string_member(params, "recordingId");
    const auto action = string_member(params, "afterRecordingAction");
    log::debug(kTarget,
               "🛑 [定时任务] 触发录制停止事件 (ID: {}, 完成后动作: {})",
               debug_optional(recording_id), debug_optional(action));
    nlohmann::json payload = nlohmann::json::object();
    payload["recordingId"] = recording_id ? nlohmann::json(*recording_id) : nlohmann::json(nullptr);
    events::emit("scheduled-recording-stop", payload);
    log::debug(kTarget, "✅ 已发送 scheduled-recording-stop 事件到前端");
    auto page_open = [] { return recorder_page_open(); };
    bool stop_here = false;
    if (recording_id) {
      const bool open = co_await runtime::run_blocking(page_open);
      stop_here = !open;
    }
    if (stop_here) {
      // No page to stop it: the recording this pair's start began here, and no other; a start
      // still under way is waited for, or its recording would run on with nothing to stop it.
      auto job = [&] {
        wait_for_starts_under_way();
        return recorder::stop_recording_session(*recording_id);
      };
      Status stopped = co_await runtime::run_blocking(job);
      if (!stopped) log::error(kTarget, "❌ 停止录制失败: {}", stopped.error());
    }
    if (!action) co_return ok();
    log::debug(kTarget, "🎬 [定时任务] 执行录制完成后的动作: {}", *action);
    Status r = co_await run_after_recording_action(*action, recording_id, kind);
    co_return r;
  }
  log::debug(kTarget, "📡 未知命令 '{}', 发送事件到前端", command);
  nlohmann::json payload = nlohmann::json::object();
  payload["command"] = command;
  payload["params"] = std::move(params);
  events::emit("scheduled-task-trigger", payload);
  co_return ok();
}

Status execute_command(ipc::StateStore& states, std::string command, nlohmann::json params,
                       RunKind kind) {
  log::debug(kTarget, "⏰ 执行定时命令: command={}, params={}", command, params.dump());
  runtime::spawn(execute_command_task(&states, new std::string(std::move(command)),
                                      new nlohmann::json(std::move(params)), kind));
  return ok();
}

}  // namespace brisko::scheduler
