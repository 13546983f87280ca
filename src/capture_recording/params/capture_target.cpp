/*
 * Works out what to capture for a chosen window, screen or area: the library target, an optional
 * crop, the monitor and a rectangle. The overload that takes cached screens collects the current
 * windows or screens and the monitor rectangles into a ResolutionInputs. It passes them to the
 * other overload, which picks a resolver by the type of target and works from those inputs alone.
 * build_capture_options combines a library target and crop with the settings of a request.
 */
#include "src/capture_recording/params/capture_target.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "foundation/log.h"
#include "src/capture_recording/params/window_list.h"
#include "src/screens/enumeration.h"

namespace brisko::capture_recording {

using screens::AreaCapture;
using screens::ScreenCapture;
using screens::ScreenCaptureTarget;
using screens::WindowCapture;

VideoResolution parse_output_resolution(std::string_view text) {
  // Text that names no known resolution is not an error: it becomes Captured, and the log line
  // shows both the text and the result.
  const VideoResolution r = find_resolution(text).value_or(VideoResolution::Captured);
  log::debug(kLogTarget, "🔄 分辨率解析: '{}' → {}", text, resolution_name(r));
  return r;
}

bool is_system_window(std::string_view owner_name) {
  for (std::string_view name : {"msedgewebview2", "explorer", "WindowsTerminal", "conhost"}) {
    // A case-sensitive match anywhere in the name: "explorer.exe" matches, "Explorer" does not.
    if (owner_name.find(name) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Picks the monitor that shares the largest area with `b`, or, if none overlaps, the one closest
// to its centre. A window 400 wide at x = 1800, across two 1920-wide monitors side by side, has
// 120 columns on the first and 280 on the second, so the second wins. Equal candidates keep the
// earlier entry, and an empty monitor list gives nullopt.
std::optional<uint32_t> nearest_monitor(const Bounds& b, const ResolutionInputs& in) {
  std::optional<uint32_t> best;
  int64_t best_overlap = 0;
  int64_t best_distance = INT64_MAX;
  const int64_t cx = b.x + static_cast<int64_t>(b.width) / 2;
  const int64_t cy = b.y + static_cast<int64_t>(b.height) / 2;
  for (const auto& [id, r] : in.monitors) {
    const int64_t ox = std::max<int64_t>(
        0, std::min<int64_t>(b.x + b.width, r.x + r.width) - std::max<int64_t>(b.x, r.x));
    const int64_t oy = std::max<int64_t>(
        0, std::min<int64_t>(b.y + b.height, r.y + r.height) - std::max<int64_t>(b.y, r.y));
    const int64_t overlap = ox * oy;
    // Zero while the centre lies within the monitor's span on this axis, otherwise the gap to the
    // nearer edge: a centre at 2000 is 80 from a monitor covering 0 to 1920.
    const int64_t dx = std::max<int64_t>({r.x - cx, 0, cx - (r.x + r.width)});
    const int64_t dy = std::max<int64_t>({r.y - cy, 0, cy - (r.y + r.height)});
    const int64_t distance = dx * dx + dy * dy;
    // Distance counts only until some monitor overlaps; from then on, only a larger overlap can
    // replace the best.
    if (overlap > best_overlap || (best_overlap == 0 && overlap == 0 && distance < best_distance)) {
      best = id;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  return best;
}

// The window's details and its library target sit in separate lists, joined by id; an id missing
// from either one is an error. No crop is returned, since the window itself is the target.
Result<ResolvedCaptureTarget> resolve_window(uint32_t id, const ResolutionInputs& in) {
  const CapturableWindow* window = nullptr;
  for (const auto& [w, t] : in.windows) {
    if (w.id == id) {
      window = &w;
      break;
    }
  }
  if (window == nullptr) return fail(fmt::format("未找到ID为 {} 的窗口", id));
  const WindowTarget* target = nullptr;
  for (const auto& t : in.window_targets) {
    if (t.id == id) {
      target = &t;
      break;
    }
  }
  if (target == nullptr) return fail("未找到对应的窗口捕获目标");
  const uint32_t w = window->bounds.width;
  const uint32_t h = window->bounds.height;
  if (w == 0 || h == 0) return fail(fmt::format("窗口尺寸无效: {}x{}", w, h));
  // Encoders of 4:2:0 video need even sizes.
  const uint64_t aw = w % 2 == 0 ? w : static_cast<uint64_t>(w) + 1;
  // Windows are rounded up, so 801 becomes 802 and no content is lost. The sum is made in 64 bits
  // because adding 1 to the largest 32-bit value would wrap to 0.
  const uint64_t ah = h % 2 == 0 ? h : static_cast<uint64_t>(h) + 1;
  if (aw != w || ah != h) {
    log::debug(kLogTarget, "🔄 窗口尺寸已调整: 原始 {}x{} -> 调整后 {}x{} (确保FFmpeg兼容性)", w, h,
               aw, ah);
  }
  // Tested on the rounded size, because that is the size returned below.
  if (aw > kMaxWindowEdge || ah > kMaxWindowEdge) {
    return fail(fmt::format("调整后的窗口尺寸过大: {}x{}，超过限制 {}x{}", aw, ah, kMaxWindowEdge,
                            kMaxWindowEdge));
  }
  const bool system = is_system_window(window->owner_name);
  if (system) log::debug(kLogTarget, "🔧 检测到系统窗口: {}，使用灵活尺寸配置", window->owner_name);
  LibraryTarget library = *target;
  log::debug(
      kLogTarget,
      "🪟 窗口录制配置: 原始尺寸={}x{}, 调整后尺寸={}x{}, 直接捕获窗口={}, "
      "系统窗口={}",
      w, h, aw, ah, screens::to_debug_text(library), system);
  // The rectangle starts at 0,0 and so carries only a size; the window's place on the desktop is
  // used just to choose the monitor.
  ResolvedCaptureTarget r{library, std::nullopt, nearest_monitor(window->bounds, in),
                          CaptureRect{0, 0, static_cast<uint32_t>(aw), static_cast<uint32_t>(ah)}};
  return r;
}

Result<ResolvedCaptureTarget> resolve_screen(uint32_t id, const ResolutionInputs& in) {
  const ScreenPair* pair = nullptr;
  for (const auto& p : in.screens) {
    if (p.first.id == id) {
      pair = &p;
      break;
    }
  }
  if (pair == nullptr) return fail("Target for screen capture not found");
  // Stays in force when no monitor entry matches, so a screen whose rectangle could not be read
  // still resolves.
  CaptureRect rect = kFallbackScreenRect;
  for (const auto& [monitor, r] : in.monitors) {
    if (monitor == id) {
      rect = r;
      break;
    }
  }
  return ResolvedCaptureTarget{pair->second, std::nullopt, pair->first.monitor, rect};
}

// An odd edge loses a pixel (never below 2): encoders of 4:2:0 video need even sizes.
uint32_t even_down(uint32_t v) {
  // 801 becomes 800 and 1 becomes 2. Zero counts as even and passes through, so callers must
  // reject it beforehand, as resolve_area does.
  return v % 2 == 0 ? v : std::max<uint32_t>(v - 1, 2);
}

Result<ResolvedCaptureTarget> resolve_area(const AreaCapture& area, const ResolutionInputs& in) {
  const Bounds& b = area.bounds;
  log::debug(kLogTarget, "📐 区域录制参数（原始）: 屏幕={}, 区域={}", area.screen,
             screens::to_debug_text(b));
  // Checked before any rounding, because the later steps rely on a non-empty size and on a start
  // that is not negative.
  if (b.width == 0 || b.height == 0) return fail("区域尺寸不能为0");
  if (b.x < 0 || b.y < 0) return fail("区域坐标不能为负数");
  for (std::size_t i = 0; i < in.screens.size(); ++i) {
    log::debug(kLogTarget, "🔍 屏幕 {}: 索引={}, ID={}, 名称={}", i, i, in.screens[i].first.id,
               in.screens[i].first.name);
  }
  // Unlike the window and screen cases, the matching entry is needed for its size and scale too,
  // as the area is measured against them.
  const ScreenPair* pair = nullptr;
  for (const auto& p : in.screens) {
    if (p.first.id == area.screen) {
      pair = &p;
      break;
    }
  }
  if (pair == nullptr) {
    std::string ids = "[";
    for (std::size_t i = 0; i < in.screens.size(); ++i) {
      if (i > 0) ids += ", ";
      ids += std::to_string(in.screens[i].first.id);
    }
    ids += "]";
    return fail(fmt::format("未找到屏幕ID {}，可用屏幕ID: {}", area.screen, ids));
  }
  const ScreenInfo& screen = pair->first;
  log::debug(kLogTarget, "✅ 找到屏幕目标: ID={}, 名称={}, 目标={}", screen.id, screen.name,
             screens::to_debug_text(LibraryTarget(pair->second)));

  // An area must at least start on its screen: one wholly outside it shows nothing of it, and
  // cutting it to fit would record another part of the screen.
  if (static_cast<int64_t>(b.x) >= static_cast<int64_t>(screen.width) ||
      static_cast<int64_t>(b.y) >= static_cast<int64_t>(screen.height)) {
    return fail(fmt::format("区域不在屏幕内: bounds 从 ({}, {}) 开始，屏幕 {} 为 {}x{}", b.x, b.y,
                            screen.id, screen.width, screen.height));
  }
  uint32_t w = even_down(b.width);
  uint32_t h = even_down(b.height);
  // The selection window draws its frame one pixel (per whole scale step) inside the chosen
  // area; the crop starts past that frame.
  const double dpi = screen.dpi;
  // Only whole scale steps count: 1.5 gives a shift of 1 and 2.0 a shift of 2. NaN and huge values
  // are dealt with first, since converting them to an integer would be undefined.
  const int64_t s =
      std::isnan(dpi) ? 0 : static_cast<int64_t>(std::clamp(std::trunc(dpi), -1e6, 1e6));
  // The shift comes before the clamping below, so that a crop pushed over the edge by it is still
  // brought back onto the screen.
  int64_t x = static_cast<int64_t>(b.x) + s;
  int64_t y = static_cast<int64_t>(b.y) + s;
  // An area that runs past its screen is cut to the screen: the capture engines cannot grab
  // pixels beyond it.
  auto clamp_axis = [](int64_t& pos, uint32_t& size, uint32_t screen_size) {
    // A screen edge below 2 has no even size to offer, so that axis is left alone.
    if (screen_size < 2) return false;
    bool changed = false;
    if (size > screen_size) {
      size = screen_size % 2 == 0 ? screen_size : screen_size - 1;
      changed = true;
    }
    // An area that fits but runs over the edge keeps its size and slides back: on a 1920-wide
    // screen, 1200 pixels starting at 1001 move to 720. The size has to be settled first, since
    // the new position depends on it.
    if (pos + size > screen_size) {
      pos = static_cast<int64_t>(screen_size) - size;
      changed = true;
    }
    return changed;
  };
  // Both results are stored before they are tested; calling clamp_axis inside the `||` would skip
  // the height whenever the width had changed.
  const bool cut_x = clamp_axis(x, w, screen.width);
  const bool cut_y = clamp_axis(y, h, screen.height);
  if (cut_x || cut_y) {
    log::debug(kLogTarget, "📐 区域超出屏幕 {}x{}，已限制在屏幕内", screen.width, screen.height);
  }
  const Bounds adjusted{static_cast<int32_t>(x), static_cast<int32_t>(y), w, h};
  log::debug(kLogTarget, "📐 区域录制参数（调整后）: 屏幕={}, 区域={}", area.screen,
             screens::to_debug_text(adjusted));
  // The crop and the rectangle hold the same numbers, once as doubles and once as integers,
  // measured from the screen's own top left corner.
  return ResolvedCaptureTarget{pair->second,
                               CropArea{static_cast<double>(x), static_cast<double>(y),
                                        static_cast<double>(w), static_cast<double>(h)},
                               screen.monitor, CaptureRect{adjusted.x, adjusted.y, w, h}};
}

}  // namespace

Result<ResolvedCaptureTarget> resolve_capture_target(const ScreenCaptureTarget& target,
                                                     const ResolutionInputs& inputs) {
  if (const auto* w = std::get_if<WindowCapture>(&target)) return resolve_window(w->id, inputs);
  if (const auto* s = std::get_if<ScreenCapture>(&target)) return resolve_screen(s->id, inputs);
  // std::get throws if the variant holds another type, so a new kind of target needs its own
  // branch above this line.
  return resolve_area(std::get<AreaCapture>(target), inputs);
}

Result<ResolvedCaptureTarget> resolve_capture_target(
    const ScreenCaptureTarget& target, const std::vector<ScreenInfo>& cached_screens) {
  ResolutionInputs in;
  // Only the list that this kind of target needs is filled; the other stays empty and is not read
  // by the chosen resolver.
  if (std::holds_alternative<WindowCapture>(target)) {
    auto list = list_capture_windows();
    in.windows = list;
    for (const auto& [w, t] : list) in.window_targets.push_back(t);
  } else {
    in.screens = screens::match_screen_to_cache(cached_screens);
  }
  for (const auto& d : screens::capture_displays()) {
    // A display whose rectangle cannot be read is left out, so nearest_monitor cannot choose it
    // and resolve_screen falls back to its default rectangle.
    if (auto r = screens::monitor_rect(d.monitor)) {
      in.monitors.emplace_back(d.monitor, CaptureRect{r->x, r->y, r->width, r->height});
    }
  }
  return resolve_capture_target(target, in);
}

CaptureOptions build_capture_options(const CaptureOptionsRequest& request,
                                     const LibraryTarget& library_target,
                                     const std::optional<CropArea>& crop_area,
                                     const std::vector<WindowPair>& windows) {
  if (request.target_kind == 0) {
    for (const auto& [w, t] : windows) {
      if (w.id != request.target_window_id) continue;
      if (is_system_window(w.owner_name)) log::debug(kLogTarget, "🔧 为系统窗口应用特殊捕获配置");
      break;
    }
  }
  CaptureOptions o;
  o.frame_rate = request.frame_rate;
  o.show_cursor = request.draw_cursor;
  o.show_highlight = false;
  o.target = library_target;
  o.crop_area = crop_area;
  // A request without a frame type gets Bgra, and one without a resolution gets Captured. The
  // highlight and both audio settings are fixed here, so a request cannot change them.
  o.frame_type = request.frame_type.value_or(FrameType::Bgra);
  o.output_resolution = request.output_resolution.value_or(VideoResolution::Captured);
  o.capture_audio = false;
  o.exclude_own_audio = true;
  return o;
}

CaptureOptions build_capture_options(const CaptureOptionsRequest& request,
                                     const LibraryTarget& library_target,
                                     const std::optional<CropArea>& crop_area) {
  std::vector<WindowPair> windows;
  // The window list is read only for target kind 0, so other kinds skip the cost of enumerating
  // the windows and pass an empty list.
  if (request.target_kind == 0) windows = list_capture_windows();
  return build_capture_options(request, library_target, crop_area, windows);
}

}  // namespace brisko::capture_recording
