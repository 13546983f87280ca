/*
 * Holds the table of window kinds and carries a request for one of them through to a window on the
 * screen. The JSON reader checks a request against the table, and plan_window combines it with the
 * monitor into window options without touching the shell. show_window runs the opening path: focus
 * a window that already has the label, or else read the monitor, plan, deal with the main window
 * and build. CaptureArea branches off to its own sequence. Parsing, labels, plans and debug text
 * all read the same table, so they agree on names and fields.
 */
#include "src/windows/catalogue.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "foundation/json_record.h"
#include "foundation/log.h"
#include "foundation/numeric.h"
#include "libs/brisko-textscale/window_ext.h"

namespace brisko::windows {
namespace {

constexpr std::string_view kTarget = "recorder_lib";
using Type = KindField::Type;

// Turns the text into the std::string that the label and route callbacks return; a string_view
// does not convert to one implicitly.
std::string fixed(std::string_view label) {
  return std::string(label);
}

// The settings of RecordingsOverlay and WindowCaptureOccluder: a see-through sheet over the
// whole desktop that stays out of recordings.
void overlay_settings(shell::WindowOptions& o) {
  o.resizable = false;
  o.always_on_top = true;
  o.styles.exclude_from_capture = true;
  o.styles.all_workspaces = true;
  o.skip_taskbar = true;
  o.shadow = false;
  o.transparent = true;
}

// Each entry gives, in order, the name, the fields, the label callback, the title, the route
// callback, an optional size and a callback that adjusts the finished base plan. The name is
// matched against requests, and the order of the entries is the order in which the reader passes
// the known names to its unknown-kind error.
std::vector<WindowKind> build_catalogue() {
  std::vector<WindowKind> kinds;
  kinds.push_back({"Setup",
                   {},
                   [](auto&) { return fixed("setup"); },
                   "Ravo Setup",
                   [](auto&) { return fixed("/setup"); },
                   std::pair(600, 600),
                   [](WindowPlan& p) {
                     p.options.centered = true;
                     p.options.resizable = false;
                     p.options.maximizable = false;
                   }});
  kinds.push_back({"Main",
                   {},
                   [](auto&) { return fixed("main"); },
                   "Ravo",
                   [](auto&) { return fixed("/"); },
                   std::pair(300, 360),
                   [](WindowPlan& p) {
                     p.options.centered = true;
                     p.options.resizable = false;
                     p.options.maximizable = false;
                     p.options.always_on_top = true;
                     p.options.styles.all_workspaces = true;
                   }});
  // The page is optional. With page "general" the route is /settings/general, and without one it
  // is /settings/.
  kinds.push_back(
      {"Settings",
       {{"page", Type::Text, false}},
       [](auto&) { return fixed("settings"); },
       "Ravo Settings",
       [](const ShowRavoWindow& w) { return "/settings/" + w.text("page").value_or(""); },
       std::pair(600, 450),
       [](WindowPlan& p) {
         p.options.centered = true;
         // This is just a note in the plan. open_kind acts on it through step_main_window, before
         // the new window is built.
         p.before = MainWindowStep::Hide;
       }});
  // The label is the same for every project, so a request made while an editor is open focuses
  // that window and builds no second one.
  kinds.push_back({"Editor",
                   {{"project_path", Type::Text, true}},
                   [](auto&) { return fixed("editor-1"); },
                   "Ravo Editor",
                   [](auto&) { return fixed("/editor"); },
                   std::pair(1275, 800),
                   [](WindowPlan& p) {
                     // The minimum stays 1275 wide; the window opens 1240 wide.
                     p.options.width = 1240;
                     p.options.height = 800;
                     p.options.centered = true;
                     p.before = MainWindowStep::Close;
                   }});
  kinds.push_back({"RecordingsOverlay",
                   {},
                   [](auto&) { return fixed("recordings-overlay"); },
                   "Ravo Recordings Overlay",
                   [](auto&) { return fixed("/recordings-overlay"); },
                   std::nullopt,
                   [](WindowPlan& p) {
                     // This kind has no size in the table, so plan_window sets neither a size nor
                     // a minimum, and the sheet takes the monitor's logical size here.
                     p.options.width = saturating_i32(p.monitor.logical_width());
                     p.options.height = saturating_i32(p.monitor.logical_height());
                     p.options.x = 0;
                     p.options.y = 0;
                     overlay_settings(p.options);
                   }});
  kinds.push_back({"WindowCaptureOccluder",
                   {{"screen_id", Type::Number, true}},
                   [](const ShowRavoWindow& w) {
                     // The id is part of the label, so each screen can have its own window: id 3
                     // gives window-capture-occluder-3. The dereference relies on screen_id being
                     // a required field that the reader has checked; a request filled in by hand
                     // must set it before asking for a label.
                     return "window-capture-occluder-" + std::to_string(*w.number("screen_id"));
                   },
                   "Ravo Window Capture Occluder",
                   [](auto&) { return fixed("/window-capture-occluder"); },
                   std::nullopt,
                   [](WindowPlan& p) {
                     p.options.width = 1920;
                     p.options.height = 1080;
                     p.options.x = 0;
                     p.options.y = 0;
                     overlay_settings(p.options);
                     // A sheet that covers the desktop would otherwise catch the clicks meant for
                     // the windows beneath it.
                     p.options.styles.click_through = true;
                   }});
  // Unlike the occluder, the label leaves out screen_id, so one such window exists at a time and a
  // second request focuses it.
  kinds.push_back({"CaptureArea",
                   {{"screen_id", Type::Number, true}},
                   [](auto&) { return fixed("capture-area"); },
                   "选择录制区域",
                   [](auto&) { return fixed("/capture-area"); },
                   std::nullopt,
                   [](WindowPlan& p) {
                     // Not the base builder: created visible over the primary monitor.
                     shell::WindowOptions& o = p.options;
                     // Overrides the hidden state that plan_window gives to every kind; no other
                     // entry does this.
                     o.visible = true;
                     // The table gives no size here, so plan_window sets no minimum. The resets
                     // also drop a minimum that WindowOptions may carry by default.
                     o.min_width.reset();
                     o.min_height.reset();
                     o.width = saturating_i32(p.monitor.logical_width());
                     o.height = saturating_i32(p.monitor.logical_height());
                     o.x = p.monitor.x;
                     o.y = p.monitor.y;
                     o.transparent = true;
                     o.skip_taskbar = true;
                     o.shadow = false;
                     o.styles.exclude_from_capture = true;
                     o.styles.all_workspaces = true;
                   }});
  kinds.push_back({"Camera",
                   {},
                   [](auto&) { return fixed("camera"); },
                   "Ravo Camera",
                   [](auto&) { return fixed("/camera"); },
                   std::pair(460, 920),
                   [](WindowPlan& p) {
                     p.options.x = 100;
                     // 460 is the window's width, not its height.
                     p.options.y = saturating_i32(p.monitor.logical_height() - 460 - 100);
                     p.options.resizable = false;
                     p.options.always_on_top = true;
                     p.options.styles.all_workspaces = true;
                     p.options.skip_taskbar = true;
                     p.options.shadow = false;
                     p.options.transparent = true;
                   }});
  kinds.push_back({"InProgressRecording",
                   {{"countdown", Type::Number, false}},
                   [](auto&) { return fixed("in-progress-recording"); },
                   "Ravo In Progress Recording",
                   [](auto&) { return fixed("/in-progress-recording"); },
                   std::nullopt,
                   [](WindowPlan& p) {
                     shell::WindowOptions& o = p.options;
                     o.width = 212;
                     o.height = 40;
                     // Centres the bar and leaves 120 below it. On a logical 1920x1080 monitor x
                     // is (1920 - 212) / 2 = 854 and y is 1080 - 40 - 120 = 920.
                     o.x = saturating_i32((p.monitor.logical_width() - 212) * 0.5);
                     o.y = saturating_i32(p.monitor.logical_height() - 40 - 120);
                     o.resizable = false;
                     o.transparent = true;
                     o.always_on_top = true;
                     o.styles.exclude_from_capture = true;
                     o.styles.all_workspaces = true;
                     o.skip_taskbar = true;
                     // The countdown reaches the page as a script: 5 gives "window.COUNTDOWN =
                     // 5;", and an absent countdown gives 0. The value comes from the request
                     // stored in the plan, as this callback receives nothing else.
                     o.init_script = "window.COUNTDOWN = " +
                                     std::to_string(p.request.number("countdown").value_or(0)) +
                                     ";";
                   }});
  kinds.push_back({"ModeSelect",
                   {},
                   [](auto&) { return fixed("mode-select"); },
                   "Ravo Mode Selection",
                   [](auto&) { return fixed("/mode-select"); },
                   std::pair(900, 500),
                   [](WindowPlan& p) {
                     p.options.centered = true;
                     p.options.maximizable = false;
                     p.before = MainWindowStep::Hide;
                   }});
  return kinds;
}

// Adds the quotes and escapes quotes, backslashes and control characters inside the text. With its
// default settings dump throws on text that is not valid UTF-8.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

}  // namespace

// nullopt means that the request did not carry the field; a field sent as an empty string comes
// back as an empty string.
std::optional<std::string> ShowRavoWindow::text(std::string_view field) const {
  auto it = texts.find(field);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> ShowRavoWindow::number(std::string_view field) const {
  auto it = numbers.find(field);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

// Built on the first call and unchanged afterwards, so the pointers that find_kind hands out stay
// valid for the rest of the run. The initialisation of a local static is thread-safe.
const std::vector<WindowKind>& window_catalogue() {
  static const std::vector<WindowKind> kinds = build_catalogue();
  return kinds;
}

// The match is exact and case-sensitive; an unknown name gives nullptr, which callers must check.
const WindowKind* find_kind(std::string_view name) {
  for (const auto& k : window_catalogue()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Accepts a kind as a bare name or as an object with the name as its key.
// {"Settings":{"page":"general"}} gives kind "Settings" with the text page = "general". The first
// problem met ends the reading with an error, so a returned request has a known kind and all its
// required fields.
Result<ShowRavoWindow> read_show_ravo_window(const nlohmann::json& value) {
  namespace d = brisko::json::detail;
  auto node = d::node_from_value(value);
  if (!node) return fail(node.error());
  d::Ctx ctx;
  auto shape = d::external_shape(*node, ctx);
  if (!shape) return fail(shape.error());
  const WindowKind* kind = find_kind(shape->name);
  if (kind == nullptr) {
    std::vector<std::string_view> names;
    for (const auto& k : window_catalogue()) names.push_back(k.name);
    return fail(d::unknown_variant(shape->name, names.data(), names.size()));
  }
  ShowRavoWindow out;
  out.kind = std::string(kind->name);
  // A kind without fields may come as its bare name; if a value is attached, it has to read as a
  // unit value.
  if (kind->fields.empty()) {
    if (shape->value != nullptr) {
      if (auto st = d::read_unit_value(*shape->value, ctx); !st) return fail(st.error());
    }
    return out;
  }
  // A kind with fields needs an object even if all of them are optional: bare "Settings" fails
  // here, while {"Settings":{}} is accepted.
  if (shape->value == nullptr) return fail("invalid type: unit variant, expected struct variant");
  const d::Node& body = *shape->value;
  if (body.kind != d::Node::Kind::Object) {
    return fail(d::invalid_type(body, "struct variant ShowRavoWindow::" + out.kind));
  }
  for (const KindField& f : kind->fields) {
    const d::Node* member = nullptr;
    // The loop runs to the end, so the last of several equal keys would win. Members that the
    // table does not list are not looked at and cause no error.
    for (std::size_t i = 0; i < body.keys.size(); ++i) {
      if (body.keys[i] == f.name) member = &body.items[i];
    }
    // An optional field that is missing or null is left out of the result, so the two cannot be
    // told apart later. For a required field they give different errors.
    if (member == nullptr || member->kind == d::Node::Kind::Null) {
      if (f.required && member == nullptr) {
        return fail("missing field `" + std::string(f.name) + "`");
      }
      if (f.required) {
        // null for a required field is a value of the wrong type
        return fail(d::invalid_type(*member, f.type == Type::Text ? "a string" : "u32"));
      }
      continue;
    }
    if (f.type == Type::Text) {
      auto r = d::read<std::string>(*member, ctx);
      if (!r) return fail(r.error());
      out.texts.emplace(std::string(f.name), std::move(*r));
    } else {
      auto r = d::read<uint32_t>(*member, ctx);
      if (!r) return fail(r.error());
      out.numbers.emplace(std::string(f.name), *r);
    }
  }
  return out;
}

// Writes the request in the style of a Rust debug print, with the fields in table order. Settings
// gives Settings { page: Some("general") } or Settings { page: None }, while a required field has
// no wrapper, as in CaptureArea { screen_id: 3 }. A kind without fields, or an unknown one, is
// printed as its bare name.
std::string debug_text(const ShowRavoWindow& window) {
  const WindowKind* kind = find_kind(window.kind);
  if (kind == nullptr || kind->fields.empty()) return window.kind;
  std::string out = window.kind + " {";
  bool first = true;
  for (const KindField& f : kind->fields) {
    out += first ? " " : ", ";
    first = false;
    out += std::string(f.name) + ": ";
    std::string v;
    if (f.type == Type::Text) {
      auto t = window.text(f.name);
      v = t ? json_quoted(*t) : "";
      if (!f.required) v = t ? "Some(" + v + ")" : "None";
    } else {
      auto n = window.number(f.name);
      v = n ? std::to_string(*n) : "";
      if (!f.required) v = n ? "Some(" + v + ")" : "None";
    }
    out += v;
  }
  return out + " }";
}

// The label identifies a window to the shell, and open_kind uses it to find one that is already
// open. An unknown kind gives an empty string and no error.
std::string window_label(const ShowRavoWindow& window) {
  const WindowKind* kind = find_kind(window.kind);
  return kind == nullptr ? std::string() : kind->label(window);
}

// Calls no shell function, so it can be run without a desktop. The request and the monitor are
// stored in the plan because the shape callback receives just the plan.
Result<WindowPlan> plan_window(const ShowRavoWindow& window, const PrimaryMonitor& monitor) {
  const WindowKind* kind = find_kind(window.kind);
  // A request can also be filled in without the JSON reader, so the kind is checked again here.
  if (kind == nullptr) return fail("unknown window kind " + window.kind);
  WindowPlan plan{window, monitor, {}, MainWindowStep::None};
  // The base builder.
  shell::WindowOptions& o = plan.options;
  o.label = kind->label(window);
  o.url = kind->route(window);
  o.title = std::string(kind->title);
  o.visible = false;
  o.decorated = false;
  // The size from the table serves as the minimum too. A kind that wants to open at another size
  // changes width and height in its shape callback.
  if (kind->size) {
    o.width = kind->size->first;
    o.height = kind->size->second;
    o.min_width = kind->size->first;
    o.min_height = kind->size->second;
  }
  // Has to come last: the callbacks overwrite base values such as visible and the size.
  if (kind->shape) kind->shape(plan);
  return plan;
}

namespace {

// Tells two failures apart: the query itself failing, and a query that works but finds no primary
// monitor.
Result<PrimaryMonitor> read_primary_monitor() {
  auto m = shell::primary_monitor();
  if (!m) return fail(m.error());
  if (!*m) return fail("no primary monitor");
  PrimaryMonitor p;
  // A negative size becomes 0 before the cast, which would otherwise wrap it to a huge unsigned
  // number.
  p.width = static_cast<uint32_t>(std::max(0, (*m)->width));
  p.height = static_cast<uint32_t>(std::max(0, (*m)->height));
  p.x = (*m)->x;
  p.y = (*m)->y;
  // A scale of zero or less is replaced by 1.0, so the plans work with a positive scale.
  p.scale = (*m)->scale > 0 ? (*m)->scale : 1.0;
  return p;
}

// Does nothing if there is no main window. The results are dropped on purpose: failing to hide or
// close it does not stop the new window from opening.
void step_main_window(MainWindowStep step) {
  if (step == MainWindowStep::None || !shell::window_exists(kCatalogueMainLabel)) return;
  if (step == MainWindowStep::Hide) (void)shell::hide_window(kCatalogueMainLabel);
  if (step == MainWindowStep::Close) (void)shell::close_window(kCatalogueMainLabel);
}

std::string status_text(const std::string& label, bool as_debug) {
  // If the geometry cannot be read, the text shows false and zeros, so zeros may stand for a
  // failed query and not for a real position.
  auto g = shell::window_geometry(label);
  const bool visible = g && g->visible;
  if (as_debug) {
    return fmt::format(
        "  - 窗口标签: {}\n  - 窗口可见: {}\n  - 窗口位置: PhysicalPosition {{ x: {}, y: {} }}\n"
        "  - 窗口大小: PhysicalSize {{ width: {}, height: {} }}\n",
        label, visible, g ? g->x : 0, g ? g->y : 0, g ? g->width : 0, g ? g->height : 0);
  }
  return {};
}

// Flushes after each line, so the progress shows at once even when stdout is a pipe and would be
// buffered.
void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Builds the window, waits, then positions, shows and focuses it, and finally minimises the main
// window. The request is held by reference across the wait, so the caller must keep it alive until
// this coroutine has finished.
runtime::awaitable<Status> open_capture_area(const ShowRavoWindow& window) {
  const uint32_t screen_id = window.number("screen_id").value_or(0);
  print(fmt::format("🔧 开始构建 CaptureArea 窗口，屏幕ID: {}", screen_id));
  auto monitor = read_primary_monitor();
  if (!monitor) co_return fail(monitor.error());
  print(fmt::format("📺 屏幕信息: 尺寸={}x{}, 缩放因子={}, 位置=({}, {})", monitor->width,
                    monitor->height, monitor->scale, monitor->x, monitor->y));
  auto plan = plan_window(window, *monitor);
  if (!plan) co_return fail(plan.error());
  const double w = monitor->logical_width(), h = monitor->logical_height();
  print(fmt::format("✅ 窗口配置完成: 全屏尺寸={}x{}, 位置=({}, {})", w, h,
                    static_cast<double>(monitor->x), static_cast<double>(monitor->y)));
  const std::string label = plan->options.label;
  // The last step that can fail the whole call. Once the window exists, later problems are printed
  // and the sequence goes on.
  if (auto r = textscale::build_with_text_scale(plan->options); !r) {
    print(fmt::format("❌ CaptureArea 窗口构建失败: {}", r.error()));
    co_return fail(r.error());
  }
  print("✅ CaptureArea 窗口构建成功");
  std::fputs(("🔍 窗口创建后立即检查状态:\n" + status_text(label, true)).c_str(), stdout);
  // Gives the new window a moment before it is moved and shown. The coroutine is suspended
  // meanwhile.
  co_await runtime::sleep_for(std::chrono::milliseconds(100));
  // The options already carried this position; it is set again now that the window exists.
  if (auto r = shell::set_window_position(label, monitor->x, monitor->y); r) {
    print(fmt::format("✅ 窗口位置已设置为 ({}, {})", static_cast<double>(monitor->x),
                      static_cast<double>(monitor->y)));
  } else {
    print(fmt::format("⚠️ 设置窗口位置失败: {}", r.error()));
  }
  if (auto r = shell::show_window(label); !r)
    print(fmt::format("⚠️ 显示窗口失败: {}", r.error()));
  if (auto r = shell::focus_window(label); !r) {
    print(fmt::format("⚠️ 设置窗口焦点失败: {}", r.error()));
  }
  print("✅ CaptureArea 窗口已显示并设置焦点");
  std::fputs(("🔍 窗口显示后再次检查状态:\n" + status_text(label, true)).c_str(), stdout);
  std::fflush(stdout);
  // Comes last, so a failed monitor query, plan or build leaves the main window as it was.
  if (shell::window_exists(kCatalogueMainLabel)) {
    (void)shell::minimize_window(kCatalogueMainLabel);
    print("✅ 主窗口已最小化");
  }
  co_return ok();
}

runtime::awaitable<Status> open_kind(const ShowRavoWindow& window) {
  const std::string label = window_label(window);
  // An open window is focused and nothing is rebuilt: the new request's other fields are not
  // applied, and the main window is not hidden or closed. A failure to focus still counts as
  // success.
  if (shell::window_exists(label)) {
    (void)shell::focus_window(label);
    co_return ok();
  }
  // Branches off before the monitor is read, because that path reads it itself, and it does not
  // use the plan's step for the main window.
  if (window.kind == "CaptureArea") co_return co_await open_capture_area(window);
  auto monitor = read_primary_monitor();
  if (!monitor) co_return fail(monitor.error());
  auto plan = plan_window(window, *monitor);
  if (!plan) co_return fail(plan.error());
  // Runs after the plan has succeeded, so an unknown kind or a missing monitor does not hide or
  // close the main window. It comes before the build, so the main window is dealt with first.
  step_main_window(plan->before);
  if (auto r = textscale::build_with_text_scale(plan->options); !r) co_return fail(r.error());
  co_return ok();
}

}  // namespace

// Takes the request by value, so it lives in this coroutine's frame while the inner coroutines
// hold references to it across their suspensions.
runtime::awaitable<Status> show_window(ShowRavoWindow window) {
  if (window.kind == "CaptureArea") {
    log::debug(kTarget, "🎯 创建 CaptureArea 窗口，屏幕ID: {}",
               window.number("screen_id").value_or(0));
  } else {
    log::debug(kTarget, "🎯 创建其他类型窗口: {}", debug_text(window));
  }
  auto opened = co_await open_kind(window);
  if (!opened) {
    log::error(kTarget, "❌ 窗口创建失败: {}", opened.error());
    // The caller gets the error with a prefix that says the window could not be created; the log
    // line above has the same cause.
    co_return fail("窗口创建失败: " + opened.error());
  }
  const std::string label = window_label(window);
  log::debug(kTarget, "✅ 窗口创建成功: {}", json_quoted(label));
  // The geometry is read for the log alone. If it is not available the details are skipped and the
  // call still succeeds.
  if (auto g = shell::window_geometry(label)) {
    log::debug(kTarget, "  - 窗口可见: {}", g->visible);
    log::debug(kTarget, "  - 窗口位置: ({}, {})", g->x, g->y);
    log::debug(kTarget, "  - 窗口大小: {}x{}", g->width, g->height);
  }
  co_return ok();
}

}  // namespace brisko::windows
