/*
 * Turns the pages' recording commands into calls on the recording session. A start reads the
 * stored facts, brings a recorded window forward or picks the selected screen, copies the settings
 * into one SessionInputs, resolves the target into rectangles unless only audio is recorded, and
 * hands the result to start_recording_session. The start, the waiting stops and the segment
 * joining run as jobs on the blocking pool while their coroutine waits; the other commands answer
 * directly. Unknown quality or preset texts and a missing screen list are logged and passed over,
 * while a window that cannot be brought forward or a target that cannot be resolved ends the start
 * with an error text.
 */
#include "src/capture_recording/recorder/commands.h"

#include <charconv>

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "platform/screen_capture/monitors.h"
#include "src/capture_recording/audio/microphone_thread.h"
#include "src/capture_recording/params/capture_target.h"
#include "src/capture_recording/params/window_list.h"
#include "src/capture_recording/recorder/session.h"
#include "src/capture_recording/sound_effects/sound_effects.h"
#include "src/media_tools/segment_join/merge.h"

namespace brisko::capture_recording::recorder {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

// How long a window recording waits for its minimised window to be shown again.
constexpr auto kWindowRestoreWait = std::chrono::seconds(3);

// The settings' texts of quality and preset; an unknown text records with the default.
VideoQuality quality_from(const std::string& q) {
  if (auto found = find_quality(q)) return *found;
  log::warn(kTarget, "❌ 未知的质量设置: {}, 使用默认值: {}", q, quality_info(kDefaultQuality).name);
  return kDefaultQuality;
}

EncoderPreset preset_from(const std::string& p) {
  if (auto found = find_preset(p)) return *found;
  log::warn(kTarget, "❌ 未知的编码预设: {}, 使用默认值: {}", p, preset_info(kDefaultPreset).name);
  return kDefaultPreset;
}

// Rounds an odd size down, 1081 to 1080, but not below 2: 1 becomes 2. Zero counts as even and
// stays 0.
std::uint32_t even_down(std::uint32_t v) {
  return v % 2 == 0 ? v : std::max<std::uint32_t>(v - 1, 2);
}

// The first screen marked primary decides; 0 is returned when none is marked, which includes an
// empty list.
std::uint32_t primary_id(const screens::ScreenState& state) {
  for (const auto& s : state.screens) {
    if (s.is_primary) return s.id;
  }
  return 0;
}

// Looks the id up among the monitors listed at this moment. No id, a failed listing and an id that
// matches no monitor all give the same empty result, so the caller cannot tell them apart.
std::optional<sc::MonitorHandle> monitor_handle(std::optional<std::uint32_t> id) {
  if (!id) return std::nullopt;
  auto monitors = sc::list_monitors();
  if (!monitors) return std::nullopt;
  for (const auto& m : *monitors) {
    if (m.id == *id) {
      return sc::MonitorHandle{
          m.name,
          {m.x, m.y, static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height)}};
    }
  }
  return std::nullopt;
}

// The page's target as the start needs it.
Result<ResolvedTarget> resolve(const screens::ScreenCaptureTarget& target,
                               const std::vector<screens::ScreenInfo>& screens) {
  auto r = resolve_capture_target(target, screens);
  if (!r) return fail(r.error());
  if (std::holds_alternative<screens::WindowCapture>(target) && r->monitor) {
    log::debug(kTarget, "🖥️ 窗口所在显示器: {}", *r->monitor);
  }
  ResolvedTarget out;
  out.monitor = monitor_handle(r->monitor);
  // Without a monitor the corner falls back to 0,0, so the sums below leave positions unchanged.
  const sc::Rect monitor = out.monitor ? out.monitor->bounds : sc::Rect{0, 0, 0, 0};
  if (const auto* w = std::get_if<screens::WindowCapture>(&target)) {
    out.kind = kTargetWindow;
    out.window_id = w->id;
    // These sizes stand when the client rectangle below cannot be read; capture_rect then keeps
    // its default value.
    out.video_width = r->rect.width;
    out.video_height = r->rect.height;
    // The capture shows the client window (not the window manager's frame around it): the
    // picture is that size, cut to even numbers, so no black rows or columns pad it.
    if (auto client = window_client_rect(w->id)) {
      out.video_width = even_down(client->width);
      out.video_height = even_down(client->height);
      // The client position is made relative to the monitor's corner: a client at 2000,50 on a
      // monitor at 1920,0 gives 80,50.
      out.capture_rect = sc::Rect{client->x - monitor.x, client->y - monitor.y,
                                  static_cast<std::int32_t>(out.video_width),
                                  static_cast<std::int32_t>(out.video_height)};
    }
  } else if (std::holds_alternative<screens::ScreenCapture>(target)) {
    out.kind = kTargetScreen;
    out.root_rect = {r->rect.x, r->rect.y, static_cast<std::int32_t>(r->rect.width),
                     static_cast<std::int32_t>(r->rect.height)};
    // The crop starts at the monitor's own corner and keeps the full size; the rounding applies to
    // the video size alone, so a screen 1367 pixels wide is encoded 1366 wide.
    out.capture_rect = {0, 0, out.root_rect.width, out.root_rect.height};
    out.video_width = even_down(r->rect.width);
    out.video_height = even_down(r->rect.height);
  } else {
    out.kind = kTargetArea;
    // The area is given on its screen; the grab takes it on the desktop.
    out.capture_rect = {r->rect.x, r->rect.y, static_cast<std::int32_t>(r->rect.width),
                        static_cast<std::int32_t>(r->rect.height)};
    // An area at 100,200 on a monitor whose corner is 1920,0 is grabbed from the desktop at
    // 2020,200, while capture_rect keeps 100,200.
    out.root_rect = {monitor.x + r->rect.x, monitor.y + r->rect.y, out.capture_rect.width,
                     out.capture_rect.height};
    out.video_width = r->rect.width;
    out.video_height = r->rect.height;
  }
  return out;
}

}  // namespace

// The order matters: the window is brought forward before resolve reads its client rectangle, and
// the screen id is settled before it is resolved. The early error returns come before
// start_recording_session, so they leave no session behind.
Status start_recording(screens::ScreenManager& manager, const StartRecordingInputs& inputs,
                       const std::string& output_path,
                       const std::optional<std::string>& recording_id_arg) {
  const StoredRecordingFacts facts = read_stored_recording_facts();
  SessionInputs in;
  // An id passed with the command wins over the stored one.
  in.recording_id = recording_id_arg ? recording_id_arg : facts.recording_id;
  std::vector<screens::ScreenInfo> screens;
  if (auto cached = manager.get_cached_screens()) {
    screens = std::move(*cached);
  } else {
    // A failed lookup does not end the start here; resolve is given an empty screen list instead.
    log::warn(kTarget, "⚠️ 无法从 ScreenManager 获取屏幕信息: {}", cached.error());
  }
  screens::ScreenCaptureTarget target = inputs.capture_target;
  // The recorded window's title, for an error that says which window could not be recorded.
  std::optional<std::string> window_title;
  if (const auto* w = std::get_if<screens::WindowCapture>(&target)) {
    // Forward first, whatever happens next: a minimised window shows no picture.
    auto title = bring_window_forward(static_cast<std::uint32_t>(w->id), kWindowRestoreWait);
    if (!title) return fail(title.error());
    // An empty title leaves window_title unset, so a later error is returned without naming the
    // window.
    if (!title->empty()) window_title = std::move(*title);
  } else if (std::holds_alternative<screens::ScreenCapture>(target)) {
    const auto state = manager.get_state();
    // The screen id sent by the page is replaced: the manager's selected screen counts, and the
    // primary one stands in when nothing is selected or the selected id cannot be parsed.
    std::uint32_t id = primary_id(state);
    if (state.selected_screen_id) {
      if (auto parsed = screens::parse_screen_id(*state.selected_screen_id)) {
        id = *parsed;
      } else {
        log::warn(kTarget, "⚠️ 无法解析屏幕ID: {}, 使用主屏幕",
                  *state.selected_screen_id);
      }
    }
    target = screens::ScreenCapture{id};
  } else if (const auto* a = std::get_if<screens::AreaCapture>(&target)) {
    log::debug(kTarget, "📐 区域录制，显示器: {}", a->screen);
  }
  const RecordingSettings settings = inputs.recording_settings.value_or(RecordingSettings{});
  in.encoder.fps = settings.video.frame_rate;
  in.encoder.quality = quality_from(settings.video.quality);
  in.encoder.preset = preset_from(settings.video.preset);
  in.encoder.resolution = parse_output_resolution(settings.video.resolution);
  in.encoder.format = settings.video.format;
  in.audio.sample_rate = settings.audio.sample_rate;
  in.encoder.audio_bitrate_kbps = settings.audio.bitrate;
  in.audio.mic_gain_db = settings.audio.microphone_volume_db;
  in.audio.system_gain_db = settings.audio.system_audio_volume_db;
  // Noise reduction also needs settings that were really sent; the defaults used in their absence
  // cannot switch it on.
  in.audio.mic_noise_reduction = inputs.recording_settings && settings.audio.mic_noise_reduction;
  if (in.audio.mic_gain_db != 0.0f || in.audio.system_gain_db != 0.0f) {
    log::debug(kTarget, "🎵 音频增益配置: 麦克风={}dB, 系统音频={}dB", in.audio.mic_gain_db,
               in.audio.system_gain_db);
  }
  in.yellow_border = facts.yellow_border;
  // Either the stored flag or the mode text is enough. The target is then not resolved and
  // in.target stays at its defaults, so a screen or area that could not be resolved does not stop
  // a sound recording.
  in.audio_only = facts.audio_only || facts.mode == "audio";
  if (in.audio_only) log::debug(kTarget, "🎵 检测到仅录音模式 (recording_mode: {})", facts.mode);
  in.encoder.output_path = output_path;
  in.audio.capture_system_audio = inputs.capture_system_audio;
  in.audio.capture_microphone = inputs.capture_microphone;
  in.audio.microphone_device = inputs.microphone_device;
  in.audio.system_audio_device = inputs.system_audio_device;
  in.audio.app_process_id = inputs.app_process_id;
  in.audio.app_include_tree = inputs.app_include_tree;
  if (!in.audio_only) {
    auto resolved = resolve(target, screens);
    if (!resolved) return fail(resolved.error());
    in.target = std::move(*resolved);
  }
  Status started = start_recording_session(in);
  // The error is compared by its text, and this one alone gets the window's title added; others
  // are returned unchanged.
  if (!started && window_title && started.error() == kCaptureStartFailed) {
    return fail("无法录制窗口“" + *window_title + "”：" + started.error());
  }
  return started;
}

void register_capture_recording_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  using screens::ScreenManager;
  // The arguments live in the coroutine's frame, which stays suspended until run_blocking has
  // finished, so the job may hold them by reference.
  t.add_async(
      "start_recording",
      [](ScreenManager& manager, StartRecordingInputs inputs, std::string output_path,
         std::optional<std::string> recording_id) -> runtime::awaitable<Status> {
        // A named job: a lambda temporary inside co_await is mishandled by g++ 12.
        auto job = [&] { return start_recording(manager, inputs, output_path, recording_id); };
        Status result = co_await runtime::run_blocking(job);
        co_return result;
      },
      State<ScreenManager>{"screenManager"}, Json<StartRecordingInputs>{"inputs"},
      Json<json::FilePath>{"outputPath"}, OptionalJson<std::string>{"recordingId"});
  // The waiting stop blocks for up to two minutes: it runs on the blocking pool, never on a
  // worker of the runtime.
  auto waiting_stop = [](std::optional<std::string> recording_id) -> runtime::awaitable<Status> {
    auto job = [&recording_id] { return stop_recording_session(recording_id); };
    Status result = co_await runtime::run_blocking(job);
    co_return result;
  };
  // Both command names share one body; without a recordingId the stop is given an empty optional.
  t.add_async("stop_recording", waiting_stop, OptionalJson<std::string>{"recordingId"});
  t.add_async("stop_recording_with_id", waiting_stop, OptionalJson<std::string>{"recordingId"});
  // Called straight from the coroutine without a job on the blocking pool, so whatever runs here
  // must not block for long.
  t.add_async("stop_screen_recording",
              []() -> runtime::awaitable<Status> { co_return quick_stop_recording(); });
  // Answers with this fixed error whether or not a recording is running, and touches no session.
  t.add_async("stop_window_recording",
              []() -> runtime::awaitable<Status> { co_return fail("没有找到录制状态"); });
  t.add_sync("is_recording", [] { return is_recording(); });
  // The pages mark what a Wayland session does not allow (global input sees XWayland only).
  t.add_sync("get_desktop_session", [] {
    // Any backend other than the portal is reported as x11.
    const bool wayland = sc::capture_backend() == sc::CaptureBackend::Portal;
    return nlohmann::json{{"sessionType", wayland ? "wayland" : "x11"}};
  });
  // Sets the mute flag and nothing more: no session is stopped, and start_microphone_capture
  // clears the same flag.
  t.add_sync("stop_microphone_capture", [] {
    microphone_muted().store(true);
    log::debug(kTarget, "🎤 停止麦克风捕获（切换到静音模式）");
  });
  t.add_sync("start_microphone_capture", [] {
    microphone_muted().store(false);
    log::debug(kTarget, "🎤 开始麦克风捕获（恢复正常模式）");
  });
  t.add_sync("play_start_recording_sound",
             [] { play_sound_effect(SoundEffect::RecordingStarted); });
  t.add_async(
      "merge_video_segments",
      [](std::vector<json::FilePath> segment_paths, std::string output_path,
         std::string output_format) -> runtime::awaitable<Status> {
        // The paths become plain strings for the merge. The vector has to outlive the job, which
        // refers to it, and does so because it sits in the suspended coroutine's frame.
        std::vector<std::string> segments(segment_paths.begin(), segment_paths.end());
        auto job = [&] {
          return media_tools::segment_join::merge_video_segments(segments, output_path,
                                                                 output_format);
        };
        Status result = co_await runtime::run_blocking(job);
        co_return result;
      },
      Json<std::vector<json::FilePath>>{"segments"}, Json<json::FilePath>{"outputPath"},
      Json<std::string>{"outputFormat"});
}

}  // namespace brisko::capture_recording::recorder
