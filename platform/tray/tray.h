// The notification-area icon and its menu. The menu is our own model, turned into the
// desktop's menu by the backend; every change replaces the whole menu.
//
// Backends: a StatusNotifier indicator (ayatana-appindicator) where the desktop runs an
// indicator host, else an XEmbed status icon. Under an indicator host the host decides what a
// left click does (most open the menu); the status icon reports it to `on_icon`.
//
// Threads: `create` runs on the GTK main thread; `exists` and `set_menu` may be called from
// any thread (the change is carried out on the main thread). The callbacks run on the main
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::tray {

struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;                  // Item: reported to on_menu when chosen
  std::string label;               // Item and Submenu
  std::vector<MenuItem> children;  // Submenu

  static MenuItem item(std::string id, std::string label) {
    return {Kind::Item, std::move(id), std::move(label), {}};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, {}}; }
  static MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    return {Kind::Submenu, {}, std::move(label), std::move(children)};
  }
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

enum class IconEvent { LeftClickUp, DoubleClick, RightClick, MiddleClick };

struct TrayOptions {
  std::string id;                          // looked up by later updates
  std::string icon_name = "media-record";  // a themed icon name or an absolute image path
  Menu menu;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(IconEvent)> on_icon;
};

// Creates the icon. Fails when an icon with that id exists or the backend cannot start.
Status create(TrayOptions options);

bool exists(std::string_view id);

// Replaces the whole menu of the icon `id`. Fails with "tray not found" when there is none.
Status set_menu(std::string_view id, Menu menu);

// The menu last applied to the desktop's icon `id` (on the main thread), for tests.
std::optional<Menu> applied_menu(std::string_view id);

// Which backend carries the icon `id`: "indicator" or "status-icon"; empty when there is none.
std::string backend(std::string_view id);

// A text rendering of a menu, one line per entry, indented by level ("---" for a separator,
// "> label" for a submenu, "label [id]" for an item). For logs and tests.
std::string describe(const Menu& menu);

}  // namespace brisko::platform::tray
