// GTK backend of the tray: ayatana-appindicator under a StatusNotifier host, else GtkStatusIcon.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/tray/tray.h"

namespace brisko::platform::tray {
namespace {

// One tray icon with its callbacks. create sets either `indicator` or `status_icon`, and backend
// tells them apart by that. GTK signal handlers and queued menu changes hold plain pointers to
// this object, so it must keep its address and must not be freed once registered.
struct Icon {
  std::string id;
  std::function<void(std::string_view)> on_menu;
  std::function<void(IconEvent)> on_icon;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;  // our reference to the current GtkMenu
  Menu applied;               // main thread only
};

std::mutex g_mutex;  // guards g_icons (the map; an icon lives until the process ends)
std::map<std::string, std::unique_ptr<Icon>, std::less<>> g_icons;

// The pointer stays usable after the lock is released, because the map owns icons through
// unique_ptr and entries are not erased. std::less<> allows the lookup without building a
// std::string.
Icon* find(std::string_view id) {
  std::lock_guard lock(g_mutex);
  auto it = g_icons.find(id);
  return it == g_icons.end() ? nullptr : it->second.get();
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brisko-id"));
  // The id points into the string attached to the menu item, so a callback that wants to keep it
  // must copy it.
  if (icon->on_menu && id != nullptr) icon->on_menu(id);
}

// Builds the widgets for one level and calls itself for submenus. Separators and submenu headings
// get neither id nor handler, so only Item entries reach on_menu.
GtkWidget* build_menu(const Menu& menu, Icon* icon) {
  GtkWidget* shell = gtk_menu_new();
  for (const MenuItem& m : menu) {
    GtkWidget* w = nullptr;
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Item:
        w = gtk_menu_item_new_with_label(m.label.c_str());
        // The widget owns this copy of the id and frees it with g_free, so the id does not depend
        // on the lifetime of `menu`.
        g_object_set_data_full(G_OBJECT(w), "brisko-id", g_strdup(m.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), icon);
        break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(m.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(m.children, icon));
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  // New widgets start hidden; without this the entries would not appear.
  gtk_widget_show_all(shell);
  return shell;
}

// Main thread: builds the GtkMenu and hands it to the icon, dropping the old one. The same menu
// again changes nothing: a new GtkMenu would give every entry a new id on the bus, and a click
// the indicator host sends for an entry it has just shown would then be lost.
void apply_menu(Icon* icon, const Menu& menu) {
  // The null check matters for the first call: `applied` starts out empty, so an empty first menu
  // would otherwise look already applied and no GtkMenu would be made.
  if (icon->menu != nullptr && icon->applied == menu) return;
  GtkWidget* fresh = build_menu(menu, icon);
  // Takes our own reference, which is given up below when a later menu takes this one's place.
  g_object_ref_sink(fresh);
  // The indicator is switched to the new menu before the old one is destroyed, so it is not left
  // with a dead widget.
  if (icon->indicator != nullptr) app_indicator_set_menu(icon->indicator, GTK_MENU(fresh));
  GtkWidget* old = std::exchange(icon->menu, fresh);
  if (old != nullptr) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
  icon->applied = menu;
}

// True when a StatusNotifier watcher (an indicator host) owns its name on the session bus.
bool indicator_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Blocks the caller for up to 1000 ms. A missing bus, a failed call and a timeout all count as
  // "no host", which makes create fall back to the status icon.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool present = false;
  if (reply != nullptr) {
    // g_variant_get writes a gboolean, which is int-sized; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
gboolean on_status_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  // GDK reports a double click as an extra event after the two ordinary presses, so with the left
  // button on_icon also gets LeftClickUp for each release. The button is not checked here.
  if (event->type == GDK_2BUTTON_PRESS && icon->on_icon) icon->on_icon(IconEvent::DoubleClick);
  // FALSE leaves the event unhandled, so GTK goes on to its own processing, which raises
  // popup-menu for a right click.
  return FALSE;
}

gboolean on_status_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  if (icon->on_icon) {
    // Button 3 is left out because on_status_popup reports the right click.
    if (event->button == 1) icon->on_icon(IconEvent::LeftClickUp);
    if (event->button == 2) icon->on_icon(IconEvent::MiddleClick);
  }
  return FALSE;
}

void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  // The callback runs before the menu opens, so a menu it sets from the main thread is the one
  // shown.
  if (icon->on_icon) icon->on_icon(IconEvent::RightClick);
  if (icon->menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(icon->menu), nullptr);
}

GtkStatusIcon* new_status_icon(const std::string& icon_name) {
  GtkStatusIcon* s = icon_name.starts_with("/")
                         ? gtk_status_icon_new_from_file(icon_name.c_str())
                         : gtk_status_icon_new_from_icon_name(icon_name.c_str());
  gtk_status_icon_set_visible(s, TRUE);
  return s;
}
#pragma GCC diagnostic pop

struct PendingMenu {
  Icon* icon;
  Menu menu;
};

gboolean apply_pending(gpointer data) {
  // Takes ownership of the request, so it is freed on return; G_SOURCE_REMOVE makes a queued call
  // run just once.
  std::unique_ptr<PendingMenu> p(static_cast<PendingMenu*>(data));
  apply_menu(p->icon, p->menu);
  return G_SOURCE_REMOVE;
}

}  // namespace

Status create(TrayOptions options) {
  {
    std::lock_guard lock(g_mutex);
    // The lock is dropped again after this check, so the bus call and GTK work below do not hold
    // up lookups from other threads.
    if (g_icons.contains(options.id)) return fail("tray " + options.id + " exists already");
  }
  auto icon = std::make_unique<Icon>();
  icon->id = options.id;
  icon->on_menu = std::move(options.on_menu);
  icon->on_icon = std::move(options.on_icon);
  // Signal handlers need an address that survives moving the unique_ptr into the map; the Icon
  // itself does not move.
  Icon* raw = icon.get();
  if (indicator_host_present()) {
    icon->indicator = app_indicator_new(options.id.c_str(), options.icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (icon->indicator == nullptr) return fail("cannot create the indicator");
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    icon->status_icon = new_status_icon(options.icon_name);
    if (icon->status_icon == nullptr) return fail("cannot create the status icon");
    g_signal_connect(icon->status_icon, "button-press-event", G_CALLBACK(on_status_button_press),
                     raw);
    g_signal_connect(icon->status_icon, "button-release-event",
                     G_CALLBACK(on_status_button_release), raw);
    g_signal_connect(icon->status_icon, "popup-menu", G_CALLBACK(on_status_popup), raw);
  }
  apply_menu(raw, options.menu);
  std::lock_guard lock(g_mutex);
  // Registered last, so other threads can find the icon only once its first menu is in place, and
  // a failed create leaves no entry behind.
  g_icons.emplace(options.id, std::move(icon));
  return ok();
}

bool exists(std::string_view id) {
  return find(id) != nullptr;
}

Status set_menu(std::string_view id, Menu menu) {
  Icon* icon = find(id);
  if (icon == nullptr) return fail("tray not found");
  // Runs at once on the main thread, else is queued to it.
  g_main_context_invoke(nullptr, apply_pending, new PendingMenu{icon, std::move(menu)});
  // Success means that the change was handed over; off the main thread the menu may not be applied
  // yet.
  return ok();
}

std::optional<Menu> applied_menu(std::string_view id) {
  Icon* icon = find(id);
  if (icon == nullptr) return std::nullopt;
  return icon->applied;
}

std::string backend(std::string_view id) {
  Icon* icon = find(id);
  if (icon == nullptr) return {};
  return icon->indicator != nullptr ? "indicator" : "status-icon";
}

}  // namespace brisko::platform::tray
