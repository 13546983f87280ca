// The whole-monitor capturer (the recording's "Desktop Duplication" path): one RandR monitor
// grabbed with MIT-SHM. DAMAGE tells which pictures changed, so an unchanged monitor is answered
// with its last picture without a grab; RandR notifications make it find its monitor again after a
// layout change.
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <thread>

#include "foundation/log.h"
#include "platform/screen_capture/capture.h"
#include "platform/screen_capture/linux/randr_monitors.h"
#include "platform/screen_capture/linux/x_session.h"

namespace brisko::platform::screen_capture {
namespace {

// The log targets are the module names the system's logs have always used.
constexpr const char* kTarget = "recorder_lib::models::old_windows::desktop_duplication";
constexpr const char* kCapturerTarget =
    "recorder_lib::models::old_windows::desktop_duplication_capturer";

// The pacing of a 60 Hz display: at most one picture per refresh, as the system's duplication
// delivers.
constexpr auto kRefreshInterval = std::chrono::milliseconds(16);
// Black pictures dropped at most while warming up.
constexpr int kWarmUpFrames = 10;
// Re-initialisations tried after the monitor was lost, 100 ms apart.
constexpr int kReinitAttempts = 5;
constexpr auto kReinitPause = std::chrono::milliseconds(100);
// A monitor redefined without an output change (RandR 1.5 monitors) is not reported by any
// event, so the layout is also looked at once a second: one round trip, nothing per frame.
constexpr auto kLayoutCheckInterval = std::chrono::seconds(1);

struct MonitorInfo {
  std::string name;
  Rect bounds;
};

// The monitors' names and bounds; empty when the server gives no list.
std::vector<MonitorInfo> list_monitors(xcb_connection_t* c, xcb_window_t root) {
  std::vector<MonitorInfo> out;
  auto monitors = x11::randr_monitors(c, root);
  if (!monitors) return out;
  for (auto& m : *monitors) out.push_back(MonitorInfo{std::move(m.name), m.bounds});
  return out;
}

}  // namespace

bool is_black_image(const std::uint8_t* data, std::size_t length) {
  if (length < 4) return true;
  const std::size_t pixels = length / 4;
  const std::size_t step = pixels / std::min<std::size_t>(pixels, 10'000);
  const std::size_t stride = 4 * step;
  std::size_t visited = 0;
  std::size_t bright = 0;
  for (std::size_t offset = 0; offset < length; offset += stride) {
    if (offset + 4 > length) continue;
    ++visited;
    if (data[offset] > 5 || data[offset + 1] > 5 || data[offset + 2] > 5) ++bright;
  }
  if (visited == 0) return true;
  return static_cast<double>(bright) / static_cast<double>(visited) < 0.01;
}

struct DamageMonitorCapturer::Impl {
  x11::XSession session;
  std::string monitor_name;  // empty: found by index
  std::uint32_t output_index = 0;
  Rect bounds;
  x11::ShmSegment segment;
  xcb_damage_damage_t damage = 0;
  std::uint8_t damage_event = 0;
  std::uint8_t randr_event = 0;
  bool changed = true;
  bool layout_changed = false;
  std::optional<BgraFrame> last_frame;
  std::chrono::steady_clock::time_point last_delivery{};
  std::chrono::steady_clock::time_point last_layout_check = std::chrono::steady_clock::now();
  bool started = false;
  std::uint64_t grabs = 0;
  std::uint64_t repeats = 0;

  explicit Impl(x11::XSession s) : session(std::move(s)) {}

  static Result<DamageMonitorCapturer> finish(std::unique_ptr<Impl> impl);

  ~Impl() {
    if (damage != 0) {
      xcb_damage_destroy(session.conn(), damage);
      xcb_flush(session.conn());
    }
  }

  // Finds the monitor (by name, else by index) and sizes the segment for it.
  Status locate() {
    auto monitors = list_monitors(session.conn(), session.root());
    session.refresh_root_size();
    const MonitorInfo* found = nullptr;
    if (!monitor_name.empty()) {
      for (const auto& m : monitors) {
        if (m.name == monitor_name) found = &m;
      }
    } else if (output_index < monitors.size()) {
      found = &monitors[output_index];
    }
    if (found == nullptr) {
      if (!monitor_name.empty() || !monitors.empty() || output_index != 0) {
        return fail("monitor not found");
      }
      // A server without RandR monitors: the whole root window is the one output.
      bounds = Rect{0, 0, session.root_width(), session.root_height()};
    } else {
      bounds = found->bounds;
    }
    // The monitor may reach past the root window while the layout is being changed.
    bounds.width = std::min(bounds.width, session.root_width() - bounds.x);
    bounds.height = std::min(bounds.height, session.root_height() - bounds.y);
    if (bounds.width <= 0 || bounds.height <= 0) return fail("monitor is outside the screen");
    return x11::ensure_segment(session.conn(), segment, bounds.width, bounds.height);
  }

  Status watch() {
    xcb_connection_t* c = session.conn();
    const xcb_query_extension_reply_t* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* randr_ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (damage_ext == nullptr || !damage_ext->present) return fail("NotSupported: DAMAGE");
    // DAMAGE needs XFixes negotiated first.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    damage_event = damage_ext->first_event;
    damage = xcb_generate_id(c);
    xcb_damage_create(c, damage, session.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (randr_ext != nullptr && randr_ext->present) {
      randr_event = randr_ext->first_event;
      xcb_randr_select_input(
          c, session.root(),
          XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
              XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY |
              XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }
    xcb_flush(c);
    return ok();
  }

  static bool intersects(const Rect& a, std::int32_t x, std::int32_t y, std::int32_t w,
                         std::int32_t h) {
    return x < a.x + a.width && a.x < x + w && y < a.y + a.height && a.y < y + h;
  }

  void drain_events() {
    xcb_connection_t* c = session.conn();
    bool any_damage = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (damage != 0 && type == damage_event + XCB_DAMAGE_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event);
        any_damage = true;
        if (intersects(bounds, notify->area.x, notify->area.y, notify->area.width,
                       notify->area.height)) {
          changed = true;
        }
      } else if (randr_event != 0 && (type == randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                      type == randr_event + XCB_RANDR_NOTIFY)) {
        layout_changed = true;
      }
      std::free(event);
    }
    // Re-arm the report: with the non-empty level the server reports again only after the
    // damage has been taken away.
    if (any_damage) {
      xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
      xcb_flush(c);
    }
  }

  // Waits for the next refresh slot, gathering change reports on the way.
  void wait_for_slot() {
    const auto due = last_delivery + kRefreshInterval;
    const int fd = xcb_get_file_descriptor(session.conn());
    for (;;) {
      drain_events();
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) break;
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
      poll(&p, 1, static_cast<int>(std::max<long>(left, 1)));
    }
    last_delivery = std::chrono::steady_clock::now();
    if (last_delivery - last_layout_check >= kLayoutCheckInterval) {
      last_layout_check = last_delivery;
      layout_changed = true;
    }
  }

  Result<BgraFrame> grab_now() {
    auto frame = x11::grab(session.conn(), session.root(), segment, bounds.x, bounds.y,
                           bounds.width, bounds.height);
    if (frame) {
      frame->origin_x = bounds.x;
      frame->origin_y = bounds.y;
      ++grabs;
    }
    return frame;
  }

  Status reinitialise() {
    log::warn(kTarget,
              "⚠️ Desktop Duplication 访问丢失 (ACCESS_LOST)，尝试重新初始化...");
    std::string last_error;
    for (int n = 1; n <= kReinitAttempts; ++n) {
      std::this_thread::sleep_for(kReinitPause);
      drain_events();
      if (auto status = locate(); !status) {
        last_error = status.error();
        log::warn(kTarget, "⚠️ Desktop Duplication 重新初始化失败（第 {} 次）: {}",
                  n, last_error);
        continue;
      }
      last_frame.reset();
      changed = true;
      log::debug(kTarget, "✅ Desktop Duplication 重新初始化成功（第 {} 次），尝试获取帧...", n);
      return ok();
    }
    log::error(kTarget, "❌ Desktop Duplication 重连失败，已重试 {} 次", kReinitAttempts);
    return fail("the monitor is gone: " + last_error);
  }

  Result<BgraFrame> acquire() {
    wait_for_slot();
    if (layout_changed) {
      layout_changed = false;
      const Rect before = bounds;
      if (auto status = locate(); !status) {
        if (auto again = reinitialise(); !again) return fail(again.error());
      } else if (!(bounds == before)) {
        log::debug(kTarget, "✅ Desktop Duplication 接口重新创建成功");
        last_frame.reset();
        changed = true;
      }
    }
    if (!changed && last_frame) {
      // Nothing changed: the segment still holds the last picture, so it is given again
      // without a grab.
      ++repeats;
      BgraFrame repeat = *last_frame;
      repeat.display_time = std::chrono::system_clock::now();
      return repeat;
    }
    auto frame = grab_now();
    if (!frame) {
      // The grab fails when the monitor no longer fits the screen: find it again.
      if (auto again = reinitialise(); !again) return fail(again.error());
      frame = grab_now();
      if (!frame) return fail(frame.error());
    }
    changed = false;
    last_frame = *frame;
    return frame;
  }
};

DamageMonitorCapturer::DamageMonitorCapturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DamageMonitorCapturer::DamageMonitorCapturer(DamageMonitorCapturer&&) noexcept = default;
DamageMonitorCapturer& DamageMonitorCapturer::operator=(DamageMonitorCapturer&&) noexcept = default;
DamageMonitorCapturer::~DamageMonitorCapturer() = default;

Result<DamageMonitorCapturer> DamageMonitorCapturer::start_for_monitor(
    const MonitorHandle& monitor) {
  auto session = x11::XSession::open();
  if (!session) return fail("创建 Desktop Duplication 失败: " + session.error());
  auto impl = std::make_unique<Impl>(std::move(*session));
  impl->monitor_name = monitor.name;
  if (monitor.name.empty()) {
    // No name: take the monitor that has these bounds.
    auto monitors = list_monitors(impl->session.conn(), impl->session.root());
    bool found = false;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].bounds == monitor.bounds) {
        impl->monitor_name = monitors[i].name;
        found = true;
        break;
      }
    }
    if (!found) {
      log::warn(kTarget,
                "⚠️ 未找到 HMONITOR={},{} {}x{} 对应的 Desktop Duplication 输出",
                monitor.bounds.x, monitor.bounds.y, monitor.bounds.width, monitor.bounds.height);
      return fail("创建 Desktop Duplication 失败: no RandR monitor has these bounds");
    }
  }
  if (auto status = impl->locate(); !status) {
    log::warn(kTarget, "⚠️ 未找到 HMONITOR={} 对应的 Desktop Duplication 输出",
              monitor.name);
    return fail("创建 Desktop Duplication 失败: " + status.error());
  }
  log::debug(kTarget, "✅ 已通过 HMONITOR 匹配 Desktop Duplication 输出: adapter=0, output={}",
             impl->monitor_name);
  return Impl::finish(std::move(impl));
}

Result<DamageMonitorCapturer> DamageMonitorCapturer::start(std::uint32_t adapter,
                                                           std::uint32_t output) {
  if (adapter != 0) {
    return fail("创建 Desktop Duplication 失败: the X screen has one display adapter (0), not " +
                std::to_string(adapter));
  }
  auto session = x11::XSession::open();
  if (!session) return fail("创建 Desktop Duplication 失败: " + session.error());
  auto impl = std::make_unique<Impl>(std::move(*session));
  impl->output_index = output;
  if (auto status = impl->locate(); !status) {
    return fail("创建 Desktop Duplication 失败: " + status.error());
  }
  // Keep following the same monitor by name from now on.
  auto monitors = list_monitors(impl->session.conn(), impl->session.root());
  if (output < monitors.size()) impl->monitor_name = monitors[output].name;
  return Impl::finish(std::move(impl));
}

void DamageMonitorCapturer::warm_up() {
  impl_->started = true;
  log::debug(kCapturerTarget, "✅ Desktop Duplication 捕获器已启动");
  log::debug(kTarget, "🔥 Desktop Duplication 预热中，最多丢弃 {} 帧...", kWarmUpFrames);
  int dropped = 0;
  while (dropped < kWarmUpFrames) {
    auto frame = impl_->acquire();
    if (!frame) {
      log::warn(kTarget, "⚠️ 预热时捕获帧失败: {}，等待后重试...", frame.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++dropped;
      continue;
    }
    if (!is_black_image(frame->data.data(), frame->data.size())) {
      log::debug(kTarget, "✅ Desktop Duplication 预热完成，第 {} 帧有效", dropped + 1);
      return;
    }
    ++dropped;
    // A black picture is taken again at the next slot.
    impl_->changed = true;
    if (dropped % 5 == 0) log::debug(kTarget, "🔥 预热中... 已丢弃 {} 帧黑屏", dropped);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::warn(kTarget,
            "⚠️ Desktop Duplication 预热完成，但未找到有效帧（已丢弃 {} 帧）",
            dropped);
}

void DamageMonitorCapturer::stop() {
  impl_->started = false;
  log::debug(kCapturerTarget, "⏹️ Desktop Duplication 捕获器已停止");
}

bool DamageMonitorCapturer::started() const {
  return impl_->started;
}

std::optional<BgraFrame> DamageMonitorCapturer::capture_frame() {
  if (!impl_->started) {
    log::error(kCapturerTarget, "Desktop Duplication 捕获器未启动");
    return std::nullopt;
  }
  auto frame = impl_->acquire();
  if (!frame) {
    log::error(kCapturerTarget, "Desktop Duplication 捕获帧失败: {}", frame.error());
    return std::nullopt;
  }
  return std::move(*frame);
}

Rect DamageMonitorCapturer::bounds() const {
  return impl_->bounds;
}
std::uint64_t DamageMonitorCapturer::grab_count() const {
  return impl_->grabs;
}
std::uint64_t DamageMonitorCapturer::repeat_count() const {
  return impl_->repeats;
}

Result<DamageMonitorCapturer> DamageMonitorCapturer::Impl::finish(std::unique_ptr<Impl> impl) {
  if (auto status = impl->watch(); !status) {
    return fail("创建 Desktop Duplication 失败: " + status.error());
  }
  return DamageMonitorCapturer(std::move(impl));
}

}  // namespace brisko::platform::screen_capture
