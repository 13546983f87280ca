/*
 * Opens the text and image display windows and the two watermark windows, and prints their
 * progress to the standard output. A command checks the id, then shows the window if its label is
 * already open, or else builds it and shows it. Displays carry the id in their label, so several
 * can be open at once, while each watermark kind has one fixed label. The differences between
 * kinds sit in constant tables that the shared functions read. For watermarks a locked map
 * remembers the id, so that the event handler can name it when the window closes.
 */
#include "src/windows/text_image_displays.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "libs/brisko-textscale/window_ext.h"
#include "src/screens/manager.h"

namespace brisko::windows {
namespace {

using namespace std::chrono_literals;
using screens::ScreenInfo;
using screens::ScreenManager;
using screens::ScreenState;

// The lines these windows report go to the standard output, one whole line at a time.
std::mutex g_print_mutex;
// Text, newline and flush happen under one lock, so lines from different threads do not mix. The
// flush makes a line appear at once even when the output is a pipe.
void say(const std::string& line) {
  std::lock_guard lock(g_print_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What sets one display kind apart from the other. The limits serve twice: display_size clamps to
// them, and the window gets them as its size hints.
struct DisplayTable {
  std::string_view prefix;  // label prefix
  std::string_view route;
  std::string_view title;
  std::string_view name;  // in the printed lines
  double default_width, default_height;
  int min_width, min_height, max_width, max_height;
};

// Opens at 400 x 300 unless told otherwise, and stays between 100 x 100 and 1920 x 1080.
constexpr DisplayTable kTextDisplay{"text-display-",
                                    "/text-display",
                                    "文字水印显示 - ",
                                    "文字显示窗口",
                                    400,
                                    300,
                                    100,
                                    100,
                                    1920,
                                    1080};
// Opens at 400 x 400. The lower limit of 10 leaves room for very small pictures, and the upper one
// is square, so tall pictures get as much room as wide ones.
constexpr DisplayTable kImageDisplay{"image-display-",
                                     "/image-display",
                                     "图片水印显示 - ",
                                     "图片显示窗口",
                                     400,
                                     400,
                                     10,
                                     10,
                                     1920,
                                     1920};

const DisplayTable& table_of(DisplayKind k) {
  return k == DisplayKind::Text ? kTextDisplay : kImageDisplay;
}

// The label is whole here, not a prefix: one window of each watermark kind can be open at a time,
// whatever the id.
struct WatermarkTable {
  std::string_view label;
  std::string_view route;
  std::string_view title;
  std::string_view name;          // in the command's lines
  std::string_view handler_name;  // in the window-event handler's lines
  std::string_view error_name;    // in the build error
  // One value for both width and height; when empty, the minimum of the window options is left as
  // it was.
  std::optional<int> min_size;
  int max_width, max_height;
};

constexpr WatermarkTable kTextWatermark{"text-watermark",
                                        "/text-watermark",
                                        "文字水印 - ",
                                        "文字水印窗口",
                                        "文字水印选择窗口",
                                        "text watermark",
                                        std::nullopt,
                                        800,
                                        800};
constexpr WatermarkTable kImageWatermark{"image-watermark",
                                         "/image-watermark",
                                         "图片水印 - ",
                                         "图片水印窗口",
                                         "图片水印选择窗口",
                                         "image watermark",
                                         400,
                                         800,
                                         600};

const WatermarkTable& table_of(WatermarkKind k) {
  return k == WatermarkKind::Text ? kTextWatermark : kImageWatermark;
}

// The id each open watermark window was built with, by label.
std::mutex g_watermark_mutex;
// The transparent comparator lets the event handler look up a string_view without building a
// string. There is one entry per label, overwritten at the next build, so the map holds two at
// most.
std::map<std::string, std::string, std::less<>> g_watermark_ids;

// Encodes a text for use as a URL query value, byte by byte: "a b" becomes "a%20b", and a
// character of several UTF-8 bytes becomes one escape for each byte. An id that passed
// check_overlay_id comes out unchanged.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be an invalid argument for isalnum and would
  // give a negative index into the hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Rounds to the nearest whole pixel, halves away from zero, so 100.5 gives 101. The clamp comes
// before the cast because a double outside the range of int cannot be converted.
int logical_int(double v) {
  return static_cast<int>(std::clamp(std::round(v), -1e9, 1e9));
}

// Shows and focuses an open window the way both kinds of command do.
runtime::awaitable<Status> show_open_window(const std::string& label) {
  auto geometry_job = [&] { return shell::window_geometry(label); };
  // The geometry is read for the printed line alone; if it cannot be had, the window is shown all
  // the same.
  if (auto g = co_await runtime::run_blocking(geometry_job)) {
    say(fmt::format("  - 当前可见状态: {}", g->visible));
  }
  auto show_job = [&] { return shell::show_window(label); };
  if (auto shown = co_await runtime::run_blocking(show_job); !shown) {
    say("❌ 显示窗口失败: " + shown.error());
    co_return fail("Failed to show window: " + shown.error());
  }
  say("✅ 窗口已显示");
  auto focus_job = [&] { return shell::focus_window(label); };
  // The window is already visible here, so a refused focus is reported but does not fail the
  // command.
  if (auto focused = co_await runtime::run_blocking(focus_job)) {
    say("✅ 窗口焦点已设置");
  } else {
    say("⚠️ 设置焦点失败: " + focused.error());
  }
  co_return ok();
}

}  // namespace

// The id becomes part of a window label and of a URL, so it is limited to letters, digits, - and
// _. "note-1" passes; "a b" and "a/b" do not.
Status check_overlay_id(std::string_view id) {
  // The test for empty is needed because all_of is true for an empty range.
  const bool fine = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
  if (!fine) {
    return fail("无效的窗口ID: \"" + std::string(id) + "\" (只能包含字母、数字、- 和 _)");
  }
  return ok();
}

// For the text kind and "note-1" this gives "/text-display?displayId=note-1".
std::string display_url(DisplayKind kind, std::string_view id) {
  return std::string(table_of(kind).route) + "?displayId=" + percent_encoded(id);
}

// The same form as display_url, but the page finds its id under watermarkId.
std::string watermark_url(WatermarkKind kind, std::string_view id) {
  return std::string(table_of(kind).route) + "?watermarkId=" + percent_encoded(id);
}

// A missing side takes the kind's default and is then clamped like a given one. A text display
// asked for only a height of 5000 becomes 400 x 1080; an image asked for a width of -50 becomes 10
// wide.
DisplaySize display_size(DisplayKind kind, std::optional<double> width,
                         std::optional<double> height) {
  const DisplayTable& t = table_of(kind);
  const double w = width.value_or(t.default_width);
  const double h = height.value_or(t.default_height);
  return {std::clamp<double>(w, t.min_width, t.max_width),
          std::clamp<double>(h, t.min_height, t.max_height)};
}

// Turns the screen's physical origin into logical pixels and adds a margin of 100 on both axes: an
// origin of 1920 at scale 1.5 gives 1280 + 100 = 1380. A scale of zero or less counts as 1, which
// avoids dividing by zero.
LogicalPoint display_position(const ScreenInfo& primary) {
  const double scale = primary.dpi > 0 ? primary.dpi : 1.0;
  return {primary.x / scale + 100, primary.y / scale + 100};
}

// Each id has its own window. If that is already open it is shown and focused as it stands, and
// the width and height given are not applied to it.
runtime::awaitable<Status> show_display_window(DisplayKind kind, const ScreenManager& screens,
                                               std::string id, std::optional<double> width,
                                               std::optional<double> height) {
  const DisplayTable& t = table_of(kind);
  const bool text = kind == DisplayKind::Text;
  // The size as asked for, before clamping, used for the printed lines only.
  const double asked_w = width.value_or(t.default_width);
  const double asked_h = height.value_or(t.default_height);
  if (text) {
    say(fmt::format("🔍 尝试打开{} (ID: {})...", t.name, id));
  } else {
    say(fmt::format("🔍 尝试打开{} (ID: {}, 尺寸: {}x{})...", t.name, id, asked_w, asked_h));
  }
  if (auto checked = check_overlay_id(id); !checked) co_return checked;
  const std::string label = std::string(t.prefix) + id;
  auto exists_job = [&] { return shell::window_exists(label); };
  if (co_await runtime::run_blocking(exists_job)) {
    say(fmt::format("✅ 找到已存在的{} (ID: {})", t.name, id));
    co_return co_await show_open_window(label);
  }
  say(fmt::format("⚠️ 未找到{} (ID: {}), 动态创建新的窗口...", t.name, id));
  if (text) say(fmt::format("📏 动态窗口尺寸: {}x{}", asked_w, asked_h));
  // The window manager keeps a window inside its size hints; the size is kept inside them here
  // already, so that no size reaches the toolkit that it cannot build (a negative one).
  const DisplaySize size = display_size(kind, width, height);

  // Held in a local because the iterator points into its list. The primary screen is used even
  // when another one is selected, and it is needed only for building; an open window is shown
  // without it.
  const ScreenState state = screens.get_state();
  const auto primary = std::find_if(state.screens.begin(), state.screens.end(),
                                    [](const ScreenInfo& s) { return s.is_primary; });
  if (primary == state.screens.end()) co_return fail("没有找到主显示器");
  const LogicalPoint at = display_position(*primary);

  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = label;
  o.url = display_url(kind, id);
  o.title = std::string(t.title) + id;
  // These are logical pixels, as the position is, unlike the pen windows' options, which are
  // filled with physical ones.
  o.width = logical_int(size.width);
  o.height = logical_int(size.height);
  o.min_width = t.min_width;
  o.min_height = t.min_height;
  o.max_width = t.max_width;
  o.max_height = t.max_height;
  o.x = logical_int(at.x);
  o.y = logical_int(at.y);
  o.resizable = true;
  o.styles.top_most = true;
  auto build_job = [&] { return textscale::build_with_text_scale(o); };
  if (auto built = co_await runtime::run_blocking(build_job); !built) {
    say(fmt::format("❌ 动态创建{}失败: {}", t.name, built.error()));
    co_return fail(fmt::format("Failed to create {} display window: {}", text ? "text" : "image",
                               built.error()));
  }
  if (text) {
    say(fmt::format("✅ {}动态创建成功 (ID: {})", t.name, id));
  } else {
    say(fmt::format("✅ {}动态创建成功 (ID: {}, 尺寸: {}x{})", t.name, id, size.width, size.height));
    // Only image displays wait between being built and being shown.
    co_await runtime::sleep_for(200ms);
  }
  // The window exists by now, so the results of showing and focusing it are dropped and the
  // command reports success. For a window that was already open, a failed show is an error.
  auto show_job = [&] {
    (void)shell::show_window(label);
    (void)shell::focus_window(label);
  };
  co_await runtime::run_blocking(show_job);
  co_return ok();
}

// If the window of this kind is open, it is shown as it is: its address is not changed, and the
// new id appears only in the printed lines.
runtime::awaitable<Status> show_watermark_window(WatermarkKind kind, std::string id) {
  const WatermarkTable& t = table_of(kind);
  const std::string label(t.label);
  say(fmt::format("🔍 尝试打开{} (ID: {})...", t.name, id));
  if (auto checked = check_overlay_id(id); !checked) co_return checked;
  auto exists_job = [&] { return shell::window_exists(label); };
  if (co_await runtime::run_blocking(exists_job)) {
    say(fmt::format("✅ 找到已存在的{} (ID: {})", t.name, id));
    co_return co_await show_open_window(label);
  }
  say(fmt::format("⚠️ 未找到{} (ID: {}), 尝试重新创建...", t.name, id));
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = label;
  o.url = watermark_url(kind, id);
  o.title = std::string(t.title) + id;
  // The starting size lies within both kinds' limits; for the image kind it equals the minimum
  // width and height.
  o.width = 400;
  o.height = 400;
  if (t.min_size) {
    o.min_width = *t.min_size;
    o.min_height = *t.min_size;
  }
  o.max_width = t.max_width;
  o.max_height = t.max_height;
  // Centring needs no screen data, so unlike a display this window can be built without a primary
  // screen being known.
  o.centered = true;
  o.resizable = true;
  o.styles.top_most = true;
  {
    std::lock_guard lock(g_watermark_mutex);
    // Stored before the build, so that an event arriving while the window is being made already
    // finds its id. The lock ends with this block and is not held across the awaits below.
    g_watermark_ids[label] = id;
  }
  // Set after the shared overlay options were taken, so the watermark window is opaque whatever
  // they say.
  o.transparent = false;
  auto build_job = [&] { return textscale::build_with_text_scale(o); };
  if (auto built = co_await runtime::run_blocking(build_job); !built) {
    say(fmt::format("❌ 重新创建{}失败: {}", t.name, built.error()));
    co_return fail(fmt::format("Failed to create {} window: {}", t.error_name, built.error()));
  }
  say(fmt::format("✅ {}重新创建成功 (ID: {})", t.name, id));
  auto show_job = [&] {
    (void)shell::show_window(label);
    (void)shell::focus_window(label);
  };
  co_await runtime::run_blocking(show_job);
  co_return ok();
}

// Only reports: it prints one line when a window of these kinds is asked to close and another when
// it is destroyed. Other events and other labels are passed over in silence.
void on_overlay_window_event(std::string_view label, shell::WindowEvent event) {
  if (event != shell::WindowEvent::CloseRequested && event != shell::WindowEvent::Destroyed) {
    return;
  }
  const bool closing = event == shell::WindowEvent::CloseRequested;
  for (const DisplayTable* t : {&kTextDisplay, &kImageDisplay}) {
    if (label.starts_with(t->prefix)) {
      // What follows the prefix is the id, so "text-display-note-1" gives "note-1". It is a view
      // into the label and is used only during this call.
      const std::string_view id = label.substr(t->prefix.size());
      say(closing ? fmt::format("🔒 {}请求关闭 (ID: {})", t->name, id)
                  : fmt::format("🗑️ {}被销毁 (ID: {}), 清理资源", t->name, id));
      return;
    }
  }
  for (const WatermarkTable* t : {&kTextWatermark, &kImageWatermark}) {
    if (label != t->label) continue;
    // Copied under the lock so that printing happens after its release. It stays empty if no id
    // was stored for the label.
    std::string id;
    {
      std::lock_guard lock(g_watermark_mutex);
      if (auto it = g_watermark_ids.find(label); it != g_watermark_ids.end()) id = it->second;
    }
    say(closing ? fmt::format("🔒 {}请求关闭 (ID: {})", t->handler_name, id)
                : fmt::format("🗑️ {}被销毁 (ID: {}), 清理资源", t->handler_name, id));
    return;
  }
}

namespace {
// Thin wrappers, one per command, that fix the kind, since the shared functions take it as an
// argument that the page does not send.
runtime::awaitable<Status> show_text_display(ScreenManager& s, std::string id,
                                             std::optional<double> w, std::optional<double> h) {
  co_return co_await show_display_window(DisplayKind::Text, s, std::move(id), w, h);
}
runtime::awaitable<Status> show_image_display(ScreenManager& s, std::string id,
                                              std::optional<double> w, std::optional<double> h) {
  co_return co_await show_display_window(DisplayKind::Image, s, std::move(id), w, h);
}
runtime::awaitable<Status> show_text_watermark(std::string id) {
  co_return co_await show_watermark_window(WatermarkKind::Text, std::move(id));
}
runtime::awaitable<Status> show_image_watermark(std::string id) {
  co_return co_await show_watermark_window(WatermarkKind::Image, std::move(id));
}
}  // namespace

void register_display_window_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  // The descriptors after each function follow the order of its parameters. Width and height may
  // be absent; they then arrive empty and display_size fills in the kind's defaults.
  const State<ScreenManager> screens{"screenManager"};
  t.add_async("show_text_display_window", &show_text_display, screens, Json<std::string>{"id"},
              OptionalJson<double>{"width"}, OptionalJson<double>{"height"});
  t.add_async("show_image_display_window", &show_image_display, screens, Json<std::string>{"id"},
              OptionalJson<double>{"width"}, OptionalJson<double>{"height"});
  t.add_async("show_text_watermark_window", &show_text_watermark, Json<std::string>{"id"});
  t.add_async("show_image_watermark_window", &show_image_watermark, Json<std::string>{"id"});
}

}  // namespace brisko::windows
