// The window catalogue: the closed set of window kinds a page opens by name with `show_window`.
// Each kind fixes its label, route, title, size, placement and window settings in one entry of
// `window_catalogue()`; adding a kind is adding one entry there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/result.h"
#include "foundation/runtime.h"
#include "platform/shell/shell.h"

namespace brisko::windows {

// One field a kind carries. Text fields hold text or a path; number fields an unsigned 32-bit
// integer.
struct KindField {
  enum class Type { Text, Number };
  std::string_view name;
  Type type = Type::Text;
  bool required = false;
};

// The `window` argument of show_window (ShowRavoWindow): a kind of the catalogue and its fields.
struct ShowRavoWindow {
  std::string kind;
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, uint32_t, std::less<>> numbers;

  std::optional<std::string> text(std::string_view field) const;
  std::optional<uint32_t> number(std::string_view field) const;
};

// The primary monitor as the shell reports it, and W and H, its size in logical pixels.
struct PrimaryMonitor {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1.0;
  double logical_width() const { return width / scale; }
  double logical_height() const { return height / scale; }
};

// What a kind does to the catalogue's window `main` before its own window is built.
enum class MainWindowStep { None, Hide, Close };

// How one kind's window is built: the options the entry fills in and the step before.
struct WindowPlan {
  const ShowRavoWindow& request;
  PrimaryMonitor monitor;
  shell::WindowOptions options;
  MainWindowStep before = MainWindowStep::None;
};

struct WindowKind {
  std::string_view name;
  std::vector<KindField> fields;
  // AppWindowId::label and ::title.
  std::function<std::string(const ShowRavoWindow&)> label;
  std::string_view title;
  std::function<std::string(const ShowRavoWindow&)> route;
  // The size table: inner size and minimum inner size, logical pixels.
  std::optional<std::pair<int, int>> size;
  // Settings beyond the base builder's, size and position; nothing for the kinds that build
  // their window in a sequence of their own (CaptureArea).
  std::function<void(WindowPlan&)> shape;
};

inline constexpr std::string_view kCatalogueMainLabel = "main";

// The kinds in declaration order.
const std::vector<WindowKind>& window_catalogue();
const WindowKind* find_kind(std::string_view name);

// Reads the externally tagged form: "Main", {"Main": null}, {"Settings": {"page": "x"}}. The
// errors are the texts of the JSON reader.
Result<ShowRavoWindow> read_show_ravo_window(const nlohmann::json& value);
// The kind in its debug form: `Main`, `Settings { page: Some("audio") }`.
std::string debug_text(const ShowRavoWindow& window);
// AppWindowId::label of the kind.
std::string window_label(const ShowRavoWindow& window);

// The window the kind builds on this monitor: the base builder's settings, then the entry's.
Result<WindowPlan> plan_window(const ShowRavoWindow& window, const PrimaryMonitor& monitor);

// The command: focuses the kind's window when it is open, else builds it hidden.
runtime::awaitable<Status> show_window(ShowRavoWindow window);

}  // namespace brisko::windows
