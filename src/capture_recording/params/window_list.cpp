/*
 * Lists the windows that can be recorded, resolves a capture target to a window or display, and
 * brings a window forward before a recording. Window data is read through a fresh connection in
 * each function that needs it, reduced to a RawWindow and filtered by window_entry(), which itself
 * asks the system nothing. When no connection can be opened, the listings come back empty and the
 * lookups find no window. The two direct recording commands at the end log their arguments and
 * return a failure.
 */
#include "src/capture_recording/params/window_list.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "platform/window_system/window_system.h"

namespace brisko::capture_recording {

namespace ws = platform::window_system;

namespace {
// The icon edge the pages show window icons at (twice the 16-pixel list icon, for HiDPI).
constexpr uint32_t kIconEdgePx = 32;

// Limits before the cast, so a negative size becomes 0 and does not wrap to a huge number.
uint32_t clamp_u32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}
// A window partly off the left edge, at x = -8, is reported at x = 0; its width is not reduced to
// match.
int32_t clamp_non_negative(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
}
}  // namespace

// Decides from its arguments alone, so the rules can be tested without a display. The tests run
// from cheap to specific, and the first that fails drops the window.
std::optional<WindowEntry> window_entry(const RawWindow& w, std::optional<uint32_t> current_desktop,
                                        uint32_t own_pid) {
  if (w.id == 0) return std::nullopt;
  if (w.desktop_or_dock) return std::nullopt;
  // Shown: mapped, or minimised on the current desktop (windows of other desktops are unmapped
  // by the window manager and cannot be recorded).
  const bool on_current_desktop = !w.desktop || !current_desktop ||
                                  *w.desktop == *current_desktop || *w.desktop == ws::kAllDesktops;
  if (!w.viewable && !(w.minimized && on_current_desktop)) return std::nullopt;
  // Still needed after the line above, which lets a viewable window through whatever its desktop.
  if (!on_current_desktop) return std::nullopt;
  if (w.title.empty()) return std::nullopt;
  // Must come before the pid is dereferenced below.
  if (!w.pid || w.process_path.empty()) return std::nullopt;
  if (*w.pid == own_pid) return std::nullopt;

  WindowEntry e;
  e.title = w.title;
  const std::filesystem::path path(w.process_path);
  // A path that ends in a slash has no file name, so the full text is kept and the owner is not
  // left empty.
  e.owner = path.has_filename() ? path.filename().string() : w.process_path;
  e.bounds.x = clamp_non_negative(w.x);
  e.bounds.y = clamp_non_negative(w.y);
  e.bounds.width = clamp_u32(w.width);
  e.bounds.height = clamp_u32(w.height);
  e.window_id = w.id;
  e.process_id = *w.pid;
  return e;
}

namespace {
// Takes the frame rectangle, decorations included, for the listing; window_client_rect() uses the
// client area.
RawWindow raw_of(const ws::WindowInfo& w) {
  RawWindow r;
  r.id = w.id;
  r.title = w.title;
  r.pid = w.pid;
  r.process_path = w.process_path;
  r.x = w.frame.x;
  r.y = w.frame.y;
  r.width = w.frame.width;
  r.height = w.frame.height;
  r.viewable = w.viewable;
  r.minimized = w.minimized;
  r.desktop = w.desktop;
  for (auto t : w.types) {
    if (t == ws::WindowType::Desktop || t == ws::WindowType::Dock) r.desktop_or_dock = true;
  }
  return r;
}
}  // namespace

std::vector<WindowEntry> enumerate_capture_windows() {
  std::vector<WindowEntry> entries;
  auto conn = ws::Connection::open();
  if (!conn) return entries;
  const auto desktop = conn->current_desktop();
  const auto own = static_cast<uint32_t>(getpid());
  for (const auto& w : conn->list_windows()) {
    if (auto e = window_entry(raw_of(w), desktop, own)) entries.push_back(std::move(*e));
  }
  return entries;
}

// Gives nothing for an unknown id, an empty client area or a display that cannot be opened.
std::optional<CaptureRectOnRoot> window_client_rect(uint32_t id) {
  auto conn = ws::Connection::open();
  if (!conn) return std::nullopt;
  for (const auto& w : conn->list_windows()) {
    // The size check also protects the casts below: a width of -1 would otherwise become
    // 4294967295.
    if (w.id != id || w.client.width <= 0 || w.client.height <= 0) continue;
    return CaptureRectOnRoot{w.client.x, w.client.y, static_cast<uint32_t>(w.client.width),
                             static_cast<uint32_t>(w.client.height)};
  }
  return std::nullopt;
}

// Returns the title when the window is shown, and an empty text when the display or window cannot
// be reached. It fails only if the window is still not shown once `wait` has run out.
Result<std::string> bring_window_forward(uint32_t id, std::chrono::milliseconds wait) {
  auto conn = ws::Connection::open();
  if (!conn) return std::string();  // the capture itself reports a display it cannot reach
  auto w = conn->window(id);
  if (!w) return std::string();
  const std::string title = w->title;
  (void)conn->activate(id);
  const auto shown = [](const ws::WindowInfo& info) { return info.viewable && !info.minimized; };
  // Uses the state read before the request, so a window that was already visible costs no wait.
  if (shown(*w)) return title;
  // The window manager maps the restored window within milliseconds; the bound only keeps a
  // window manager that ignores the request from holding up the start.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    // Sleeps before each look, so a wait of 500 ms allows about 25 looks. With a wait of zero a
    // minimised window normally fails at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = conn->window(id);
    // A window that closes during the wait is not a failure here; the title read earlier is
    // returned.
    if (!now) return title;
    if (shown(*now)) return title;
  }
  log::warn(kLogTarget, "⚠️ 窗口仍处于最小化状态，无法录制: {}", title);
  return fail("无法录制窗口“" + title + "”：窗口已最小化且未能还原，请先还原该窗口后重试");
}

std::vector<WindowPair> list_capture_windows() {
  std::vector<WindowPair> out;
  auto conn = ws::Connection::open();
  if (!conn) return out;
  const auto desktop = conn->current_desktop();
  const auto own = static_cast<uint32_t>(getpid());
  // One snapshot feeds both the targets and the entries, so their ids belong to the same moment.
  const auto windows = conn->list_windows();
  // The capture side's window targets: every managed top-level window, with its own title.
  std::vector<WindowTarget> targets;
  std::map<uint32_t, WindowEntry> entries;
  for (const auto& w : windows) {
    targets.push_back(WindowTarget{w.id, w.title});
    if (auto e = window_entry(raw_of(w), desktop, own)) entries.emplace(w.id, std::move(*e));
  }
  // Walks the targets and not the map, which keeps the order of the window list; the map would
  // sort by id.
  for (const auto& t : targets) {
    auto it = entries.find(t.id);
    if (it == entries.end()) continue;
    const WindowEntry& e = it->second;
    CapturableWindow c;
    c.id = t.id;
    c.owner_name = e.owner;
    c.name = e.title;
    c.bounds = e.bounds;
    c.refresh_rate = 120;
    // A window without an icon, or with one that cannot be encoded, stays in the list with its
    // icon field untouched.
    if (auto image = conn->icon(t.id, kIconEdgePx)) {
      if (auto png = ws::encode_png(*image)) c.icon = base64_encode(*png);
    }
    out.emplace_back(std::move(c), t);
  }
  return out;
}

// Matches by id and returns nothing when the window or screen is no longer in the lists given.
std::optional<LibraryTarget> find_screen_target(const screens::ScreenCaptureTarget& target,
                                                const std::vector<ScreenPair>& screens,
                                                const std::vector<WindowTarget>& windows) {
  using namespace screens;
  if (const auto* w = std::get_if<WindowCapture>(&target)) {
    for (const auto& t : windows) {
      if (t.id == w->id) return LibraryTarget(t);
    }
    return std::nullopt;
  }
  // An area resolves to the display it lies on; its bounds play no part in the lookup.
  const uint32_t id = std::holds_alternative<ScreenCapture>(target)
                          ? std::get<ScreenCapture>(target).id
                          : std::get<AreaCapture>(target).screen;
  for (const auto& [s, d] : screens) {
    if (s.id == id) return LibraryTarget(d);
  }
  return std::nullopt;
}

std::optional<LibraryTarget> find_screen_target(const screens::ScreenCaptureTarget& target,
                                                const std::vector<ScreenPair>& screens) {
  std::vector<WindowTarget> windows;
  // Screen and area targets need no window list, so they open no connection here.
  if (std::holds_alternative<screens::WindowCapture>(target)) {
    if (auto conn = ws::Connection::open()) {
      for (const auto& w : conn->list_windows()) windows.push_back(WindowTarget{w.id, w.title});
    }
  }
  return find_screen_target(target, screens, windows);
}

std::optional<std::string> capture_target_title(const screens::ScreenCaptureTarget& target,
                                                const std::vector<ScreenPair>& screens) {
  auto t = find_screen_target(target, screens);
  if (!t) return std::nullopt;
  // A display is titled by its id, so id 3 gives "Screen 3"; a window gives its own title.
  if (const auto* d = std::get_if<DisplayTarget>(&*t)) return "Screen " + std::to_string(d->id);
  return std::get<WindowTarget>(*t).title;
}

Result<std::vector<CapturableWindow>> get_capturable_windows() {
  std::vector<CapturableWindow> out;
  // The temporary list lives until the loop ends, so its windows can be moved out; the paired
  // targets are dropped.
  for (auto& [w, t] : list_capture_windows()) out.push_back(std::move(w));
  log::debug(kLogTarget, "✅ 成功获取 {} 个可捕获窗口", out.size());
  return out;
}

// Starts nothing: any handle or path gives the same failure after the log line.
Status start_window_recording(uint64_t window_handle, const std::string& output_path) {
  log::info("recorder_lib", "🎬 开始窗口录制: 窗口句柄={}, 输出路径={}", window_handle, output_path);
  return fail(kDirectRecordingDisabled);
}

Status start_area_recording(const std::string& output_path, uint64_t screen_id,
                            const std::array<uint32_t, 4>& bounds) {
  std::string area = "(";
  // Builds the log text by hand: bounds of 10, 20, 300 and 200 become "(10, 20, 300, 200)".
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i > 0) area += ", ";
    area += std::to_string(bounds[i]);
  }
  area += ")";
  log::info("recorder_lib", "🎬 开始自定义区域录制: 输出路径={}, 屏幕ID={}, 区域={}", output_path,
            screen_id, area);
  return fail(kDirectRecordingDisabled);
}

}  // namespace brisko::capture_recording
