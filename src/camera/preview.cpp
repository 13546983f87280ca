/*
 * Places, opens and stops two camera windows, each tied to a state that can hold one running feed.
 * Opening picks a screen, computes a bottom-right placement in physical pixels, creates the window
 * from logical pixels and then corrects it to the exact physical values. A feed is started before
 * the state's mutex is taken, swapped in under it, and the one it replaces is stopped after the
 * mutex is released. A swapped-in feed gets a watcher that runs the matching stop routine if the
 * feed is lost.
 */
#include "src/camera/preview.h"

#include <cmath>
#include <limits>
#include <thread>

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/shell.h"
#include "src/camera/manager.h"

namespace brisko::camera {
namespace {

constexpr std::string_view kTarget = "recorder_lib::models::camera::manager";
constexpr std::string_view kWsTarget = "recorder_lib::models::camera::websocket";
constexpr auto kLegacyShowDelay = std::chrono::milliseconds(500);

// Converts to an integer type without leaving its range, since casting an out-of-range double is
// undefined behaviour. NaN gives 0, values beyond a bound give that bound, and the rest lose their
// fraction: for uint32_t, -5.0 gives 0, 5e9 gives 4294967295 and 26.6 gives 26.
template <class T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Adds in 64 bits and keeps the low 32, so extreme screen coordinates wrap instead of causing
// signed overflow: 2147483647 + 1 gives -2147483648.
int32_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a + b));
}

// An empty source and a source that reports an error both fail with the same prefix, while an
// error from the choice itself is passed on without it.
Result<screens::ScreenInfo> screen_for(const ScreenSource& source, bool log_steps) {
  if (!source) return fail("获取屏幕状态失败: 屏幕管理器不可用");
  auto state = source();
  if (!state) return fail("获取屏幕状态失败: " + state.error());
  return choose_camera_screen(*state, log_steps);
}

// When the feed ends on its own (its device went away), the owner's stop runs, which closes
// the window; a feed that was stopped or replaced meanwhile is left alone.
template <class State, class Stop>
void watch_for_loss(State& state, const CameraFeedHandle& feed, Stop stop) {
  std::weak_ptr<State> weak;
  try {
    weak = state.weak_from_this();
  } catch (...) {
    return;
  }
  // A state that no shared_ptr owns cannot be watched, because the job below could not tell
  // whether it still exists.
  if (weak.expired()) return;
  auto channels = feed.channels();
  const uint64_t id = feed.id();
  // The job holds the state only weakly, so a long-running feed does not keep its state alive. It
  // stays blocked for as long as the feed runs.
  runtime::detail::post_blocking([channels, weak, id, stop] {
    std::string lost;
    {
      std::unique_lock lock(channels->mutex);
      // The predicate also covers a feed that ended before this job got to run; waiting for the
      // notification alone would then hang.
      channels->ended_cv.wait(lock, [&] { return channels->ended; });
      lost = channels->lost;
    }
    if (lost.empty()) return;
    auto strong = weak.lock();
    if (!strong) return;
    {
      std::lock_guard lock(strong->mutex);
      // The id tells this feed from a later one in the same state. Callers install the feed and
      // start the watcher under this mutex, so the comparison cannot see the state before the
      // swap. The lock is dropped before the stop below, which takes the same non-recursive mutex.
      if (!strong->feed || strong->feed->id() != id) return;
    }
    if (auto r = stop(*strong); !r)
      log::error(kTarget, "❌ 摄像头断开后关闭预览失败: {}", r.error());
  });
}

// Asks the feed to stop and waits for it to release the camera. False on time-out.
bool stop_feed(std::optional<CameraFeedHandle> feed, bool wait = true) {
  // Having no feed counts as released, so callers can pass on whatever they took out of the state.
  // Without `wait` the answer is true as well, whatever the camera does.
  if (!feed) return true;
  (void)feed->request_stop();
  CameraFeedHandle handle = std::move(*feed);
  feed.reset();
  return !wait || handle.wait_ended(kStopWait);
}

std::string stop_timeout_text() {
  return "摄像头未能在 " + std::to_string(kStopWait.count() / 1000) + " 秒内停止";
}

// A camera window of 300 x 300 logical pixels at `p`, frameless, see-through and above the
// others, built hidden.
shell::WindowOptions camera_window_options(std::string_view label, std::string url,
                                           const Placement& p) {
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = std::string(label);
  o.url = std::move(url);
  o.title = std::string(kCameraWindowTitle);
  o.width = o.height = 300;
  // The placement is in physical pixels and these fields are logical, hence the division: at scale
  // 1.5, x 2400 becomes 1600. The fraction is cut off, so callers set the exact physical position
  // once the window exists.
  o.x = saturate<int32_t>(p.x / p.scale);
  o.y = saturate<int32_t>(p.y / p.scale);
  o.resizable = true;
  return o;
}

}  // namespace

Result<screens::ScreenInfo> choose_camera_screen(const screens::ScreenState& state,
                                                 bool log_steps) {
  if (log_steps) {
    for (std::size_t i = 0; i < state.screens.size(); ++i) {
      const auto& s = state.screens[i];
      log::debug(kTarget, "  屏幕 {}: ID={}, 名称={}, 尺寸={}x{} @ ({}, {})", i, s.id, s.name,
                 s.width, s.height, s.x, s.y);
    }
  }
  // Points into `state.screens`; the result is returned as a copy, so it stays valid after the
  // state is gone.
  const screens::ScreenInfo* chosen = nullptr;
  if (state.selected_screen_id) {
    for (const auto& s : state.screens) {
      // The comparison is between texts, not numbers: a selection of "02" does not match id 2.
      const bool match = std::to_string(s.id) == *state.selected_screen_id;
      if (log_steps) log::debug(kTarget, "  检查屏幕 ID={}, 匹配={}", s.id, match);
      if (match) {
        chosen = &s;
        break;
      }
    }
    if (chosen == nullptr && log_steps)
      log::debug(kTarget, "⚠️ 未找到选中屏幕，回退到主屏幕");
  }
  // Reached without a selection and also when the selected screen is no longer listed. Without a
  // primary screen the choice fails; it does not settle for an arbitrary one.
  if (chosen == nullptr) {
    for (const auto& s : state.screens) {
      if (s.is_primary) {
        chosen = &s;
        break;
      }
    }
  }
  if (chosen == nullptr) return fail("没有找到可用的显示器");
  if (log_steps) {
    log::debug(kTarget,
               "🖥️ 最终使用显示器: ID={}, 名称={}, 物理: {}x{} @ ({}, {}), DPI={}",
               chosen->id, chosen->name, chosen->width, chosen->height, chosen->x, chosen->y,
               chosen->dpi);
  }
  return *chosen;
}

Placement camera_placement(const screens::ScreenInfo& s) {
  Placement p;
  // NaN fails this comparison too and falls back to 1, so later divisions by the scale never meet
  // zero or NaN.
  p.scale = s.dpi > 0.1 ? s.dpi : 1.0;
  p.side = saturate<uint32_t>(300.0 * p.scale);
  p.side_signed = saturate<int32_t>(300.0 * p.scale);
  p.margin = saturate<int32_t>(20.0 * p.scale);
  // Window side plus margin is the distance from the screen's far edges to the window's top-left
  // corner. For 2880x1620 at the origin with scale 1.5 it is 450 + 30 = 480, which gives x 2400
  // and y 1140.
  const int32_t offset = wrap_add(p.side_signed, p.margin);
  // The offset is widened before it is negated, because negating the lowest int32_t would
  // overflow.
  p.x = wrap_add(wrap_add(s.x, s.width), -static_cast<int64_t>(offset));
  p.y = wrap_add(wrap_add(s.y, s.height), -static_cast<int64_t>(offset));
  return p;
}

std::string legacy_port_script(uint16_t port, const std::string& token) {
  // The token is hex digits only: nothing in it can end the string.
  return "window.__CAMERA_WS_PORT__ = " + std::to_string(port) +
         "; window.__CAMERA_WS_TOKEN__ = \"" + token + "\";";
}

// Showing is the last step, so the window already has its physical size and place when it appears.
// Errors are passed on without a prefix, unlike those of the legacy window.
Status create_camera_window(CameraPreviewManager& manager) {
  auto s = screen_for(manager.screens, false);
  if (!s) return fail(s.error());
  const Placement p = camera_placement(*s);
  log::debug(kTarget, "📺️ 使用显示器: {} ({}x{} @ {}, {}), DPI={}", s->name, s->width,
             s->height, s->x, s->y, p.scale);
  log::debug(kTarget, "📍 摄像头窗口 - 物理位置: ({}, {}), 物理尺寸: {}x{}", p.x, p.y, p.side,
             p.side);
  shell::WindowOptions o = camera_window_options(kCameraWindowLabel, "/camera?autoStart=true", p);
  o.min_width = o.min_height = 300;
  if (auto r = shell::create_window(o); !r) return fail(r.error());
  textscale::apply_text_scale_to_window(kCameraWindowLabel);
  if (auto r = shell::set_window_physical_size(kCameraWindowLabel, static_cast<int>(p.side),
                                               static_cast<int>(p.side));
      !r) {
    return fail(r.error());
  }
  if (auto r = shell::set_window_physical_position(kCameraWindowLabel, p.x, p.y); !r) {
    return fail(r.error());
  }
  if (auto r = shell::show_window(kCameraWindowLabel); !r) return fail(r.error());
  return {};
}

Status create_camera_legacy_window(const ScreenSource& screens, uint16_t port,
                                   const std::string& token) {
  auto s = screen_for(screens, true);
  if (!s) return fail(s.error());
  const Placement p = camera_placement(*s);
  log::debug(kTarget, "📐 坐标计算: 物理起点=({}, {}), 物理分辨率={}x{}, DPI={}", s->x, s->y,
             s->width, s->height, p.scale);
  log::debug(kTarget, "   物理尺寸={}x{}, 物理偏移={}x{} + {}边距, 物理位置=({}, {})", p.side,
             p.side, p.side_signed, p.side_signed, p.margin, p.x, p.y);
  shell::WindowOptions o = camera_window_options(kCameraLegacyWindowLabel, "/camera-legacy", p);
  o.shadow = false;
  o.init_script = legacy_port_script(port, token);
  if (auto r = shell::create_window(o); !r) return fail("创建窗口失败: " + r.error());
  textscale::apply_text_scale_to_window(kCameraLegacyWindowLabel);
  if (auto r = shell::set_window_physical_size(kCameraLegacyWindowLabel, static_cast<int>(p.side),
                                               static_cast<int>(p.side));
      !r) {
    return fail("设置摄像头窗口尺寸失败: " + r.error());
  }
  if (auto r = shell::set_window_physical_position(kCameraLegacyWindowLabel, p.x, p.y); !r) {
    return fail("设置摄像头窗口位置失败: " + r.error());
  }
  // The show is detached: this function returns success before the window is visible, and a failed
  // show or focus is only logged. The lambda captures nothing on purpose of lifetime: its
  // temporary is destroyed while the coroutine is still sleeping, so a capture would dangle.
  runtime::spawn([]() -> runtime::awaitable<void> {
    co_await runtime::sleep_for(kLegacyShowDelay);
    auto show = [] {
      if (auto r = shell::show_window(kCameraLegacyWindowLabel); !r) {
        log::error(kTarget, "❌ 显示 Legacy 窗口失败: {}", r.error());
      } else {
        log::debug(kTarget, "✅ Legacy 窗口已显示");
      }
      if (auto r = shell::focus_window(kCameraLegacyWindowLabel); !r) {
        log::error(kTarget, "❌ 设置 Legacy 窗口焦点失败: {}", r.error());
      } else {
        log::debug(kTarget, "✅ Legacy 窗口已获得焦点");
      }
    };
    // The shell calls block, so they run on the blocking pool and do not hold up the thread that
    // resumes the coroutine.
    co_await runtime::run_blocking(show);
  }());
  // For the log only; a failed query does not fail the open. It does not wait for the delayed
  // show, so the window is normally still hidden here.
  if (auto g = shell::window_geometry(kCameraLegacyWindowLabel); !g) {
    log::error(kTarget, "⚠️ 查询 Legacy 窗口可见状态失败: {}", g.error());
    log::debug(kTarget, "📍 无法获取 Legacy 窗口位置");
  } else {
    log::debug(kTarget, "✅ Legacy 窗口可见状态: {}", g->visible);
    log::debug(kTarget, "📍 Legacy 窗口位置: ({}, {})", g->x, g->y);
  }
  return {};
}

Status stop_camera_impl(CameraPreviewManager& manager) {
  return stop_camera_impl(manager, true);
}

// The feed is taken out under the mutex, so of two stops running at once only one gets it and the
// other finds nothing to wait for.
Status stop_camera_impl(CameraPreviewManager& manager, bool wait) {
  std::optional<CameraFeedHandle> feed;
  {
    std::lock_guard lock(manager.mutex);
    if (manager.feed) {
      // Closed: the feed thread has already ended (its camera went away); that is stopped too.
      (void)manager.feed->request_stop();
      log::debug(kTarget, "✅ 摄像头停止成功");
      feed = std::move(manager.feed);
      // Moving from an optional leaves it engaged, so without the reset the state would still seem
      // to hold a feed.
      manager.feed.reset();
    }
  }
  const bool released = stop_feed(std::move(feed), wait);
  // The window is closed even if the camera did not stop in time; the time-out is reported only
  // afterwards, and a failed close takes precedence over it.
  if (shell::window_exists(kCameraWindowLabel)) {
    if (auto r = shell::close_window(kCameraWindowLabel); !r) return fail(r.error());
    log::debug(kTarget, "✅ 摄像头预览窗口已关闭");
  }
  if (!released) return fail(stop_timeout_text());
  return {};
}

bool try_stop_camera(CameraPreviewManager& manager) {
  {
    // Only a probe: the lock ends with this block because stop_camera_impl locks the same
    // non-recursive mutex itself. True means the stop was attempted, not that it succeeded.
    std::unique_lock lock(manager.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
  }
  // The program is about to end: the camera is asked to stop, not waited for.
  (void)stop_camera_impl(manager, false);
  return true;
}

Status stop_legacy_camera(CameraLegacyState& state) {
  // The window goes first; if closing it fails, the feed and the enabled flag are left as they
  // were.
  if (shell::window_exists(kCameraLegacyWindowLabel)) {
    if (auto r = shell::close_window(kCameraLegacyWindowLabel); !r) return fail(r.error());
  }
  std::optional<CameraFeedHandle> feed;
  {
    // Port and token stay in the state, so the getters keep answering after a close.
    std::lock_guard lock(state.mutex);
    feed = std::move(state.feed);
    state.feed.reset();
  }
  const bool released = stop_feed(std::move(feed));
  // The flag is cleared even when no feed was running or the stop timed out.
  log::debug(kWsTarget, "🛑 摄像头已停止，停止广播帧");
  (void)set_camera_enabled_flag(false);
  if (!released) return fail(stop_timeout_text());
  return {};
}

Status set_camera_input(CameraPreviewManager& manager, const std::optional<std::string>& label) {
  // A null label only hides the window; the feed keeps running.
  if (!label) {
    if (shell::window_exists(kCameraWindowLabel)) {
      if (auto r = shell::hide_window(kCameraWindowLabel); !r) return fail(r.error());
      log::debug(kTarget, "✅ 摄像头预览窗口已隐藏");
    }
    return {};
  }
  // Started before the state is touched, so an unknown camera leaves the running feed in place.
  auto feed = start_camera_feed(*label, manager.timing);
  if (!feed) return fail(feed.error());
  log::debug(kTarget, "✅ 摄像头初始化成功: {}", *label);
  // Carries the old feed out of the locked block, so the wait of up to three seconds does not
  // block other users of the state. Its time-out is ignored, as the new feed is already in place.
  std::optional<CameraFeedHandle> earlier;
  {
    std::lock_guard lock(manager.mutex);
    earlier = std::move(manager.feed);
    manager.feed = std::move(*feed);
    watch_for_loss(manager, *manager.feed,
                   [](CameraPreviewManager& m) { return stop_camera_impl(m); });
  }
  (void)stop_feed(std::move(earlier));
  return {};
}

Status show_camera_window(CameraPreviewManager& manager) {
  if (shell::window_exists(kCameraWindowLabel)) {
    // Focusing presents the window on X11, which would show one hidden by a null input: a
    // hidden window stays as it is.
    auto g = shell::window_geometry(kCameraWindowLabel);
    if (!g) return fail(g.error());
    if (!g->visible) return {};
    if (auto r = shell::focus_window(kCameraWindowLabel); !r) return fail(r.error());
    return {};
  }
  return create_camera_window(manager);
}

Status stop_camera(CameraPreviewManager& manager) {
  return stop_camera_impl(manager);
}

// The earlier feed is stopped before the service is checked, so an open that then fails still ends
// it. Port and token are stored only once the new feed has started.
Status open_camera_legacy_window(CameraLegacyState& state, GlobalWebSocketManager* service,
                                 const std::string& camera_name) {
  // An earlier legacy feed goes first, with its window.
  bool running = false;
  {
    std::lock_guard lock(state.mutex);
    running = state.feed.has_value();
  }
  if (running) {
    if (auto r = stop_legacy_camera(state); !r) return r;
  }
  // The WebSocket service.
  std::shared_ptr<FrameBroadcast> sender;
  uint16_t port = 0;
  std::string token;
  if (service == nullptr) return fail("WebSocket 服务未初始化");
  {
    // Port, token and sender are copied under one lock so that they belong together; the shared
    // pointer keeps the sender alive after the lock is released.
    std::lock_guard lock(service->mutex);
    port = service->port;
    token = service->token;
    if (port == 0) return fail("WebSocket 服务未初始化");
    log::debug(kTarget, "✅ 使用全局 WebSocket 服务，端口: {}", port);
    if (!service->sender) return fail("WebSocket 服务未初始化");
    sender = service->sender;
  }
  // The feed.
  auto feed = start_camera_feed(camera_name, state.timing);
  if (!feed) return fail(feed.error());
  // Its frames go to the pages.
  forward_camera_frames(feed->frames(), sender, 1280, 720);
  // The new feed takes the place of the old one, which ends outside the lock.
  std::optional<CameraFeedHandle> replaced;
  {
    std::lock_guard lock(state.mutex);
    replaced = std::move(state.feed);
    state.feed = std::move(*feed);
    state.port = port;
    state.token = token;
    watch_for_loss(state, *state.feed, [](CameraLegacyState& s) { return stop_legacy_camera(s); });
  }
  (void)stop_feed(std::move(replaced));  // another open that finished meanwhile
  // Frames are broadcast; the camera counts as enabled.
  log::debug(kWsTarget, "🎥 摄像头已启动，开始广播帧");
  (void)set_camera_enabled_flag(true);
  log::debug(kTarget, "✅ 摄像头已启用");
  // The window; a failure leaves the feed running and the camera enabled.
  if (auto r = create_camera_legacy_window(state.screens, port, token); !r) return r;
  return {};
}

Status close_camera_legacy_window(CameraLegacyState& state) {
  return stop_legacy_camera(state);
}

// Port 0 marks a state in which no open has yet got as far as a running feed. A failed window step
// does not matter here, since the port is stored before it.
Result<uint16_t> get_camera_ws_port(CameraLegacyState& state) {
  std::lock_guard lock(state.mutex);
  if (state.port == 0) return fail("WebSocket 服务未初始化");
  return state.port;
}

Result<std::string> get_camera_ws_token(CameraLegacyState& state) {
  std::lock_guard lock(state.mutex);
  // Tests the port, not the token, so both getters start answering at the same moment.
  if (state.port == 0) return fail("WebSocket 服务未初始化");
  return state.token;
}

}  // namespace brisko::camera
