// The desktop's text-scaling factor: GSettings first, the X resource database after.
#include <gio/gio.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/os_info/os_info.h"
#include "platform/screen_capture/monitors.h"

namespace brisko::platform::os_info {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kTextScalingKey = "text-scaling-factor";
// The density X programs assume when no Xft.dpi is set: the 100 % of the text size.
constexpr double kBaseDpi = 96.0;

// The schema and key are looked up first because GLib aborts the whole program when g_settings_new
// or g_settings_get_double meets a name that is not installed.
std::optional<double> gnome_text_scaling() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return std::nullopt;
  const bool has_key = g_settings_schema_has_key(schema, kTextScalingKey);
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new(kInterfaceSchema);
  const double value = g_settings_get_double(settings, kTextScalingKey);
  g_object_unref(settings);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> xft_text_scaling() {
  int screen_number = 0;
  // xcb_connect returns an object even when it fails, and that too must go to xcb_disconnect, so
  // the owner is set up before the error check.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(
      xcb_connect(nullptr, &screen_number), &xcb_disconnect);
  if (xcb_connection_has_error(conn.get())) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // The display string chooses the screen: ":0.1" sets screen_number to 1 and takes one step.
  // Running out of screens leaves rem at 0.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  // The length counts 4-byte units, so 1 << 20 reads at most 4 MiB.
  auto cookie = xcb_get_property(conn.get(), 0, it.data->root, XCB_ATOM_RESOURCE_MANAGER,
                                 XCB_ATOM_STRING, 0, 1 << 20);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(conn.get(), cookie, nullptr), &std::free);
  if (!reply) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  if (length <= 0) return std::nullopt;
  const std::string text(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<std::size_t>(length));
  auto dpi = screen_capture::xft_dpi_from_resources(text);
  if (!dpi || *dpi <= 0) return std::nullopt;
  // An Xft.dpi of 120 gives 120 / 96 = 1.25.
  return *dpi / kBaseDpi;
}

}  // namespace

std::optional<double> desktop_text_scale() {
  const auto gnome = gnome_text_scaling();
  // A GNOME value of 1.0 may just be the untouched default, so Xft.dpi is asked before it is
  // accepted: 1.0 with 144 dpi gives 1.5, and 1.0 without a usable dpi gives 1.0. A value such as
  // 1.25 returns here without opening an X connection.
  if (gnome && std::abs(*gnome - 1.0) > 1e-9) return gnome;
  if (auto xft = xft_text_scaling()) return xft;
  return gnome;
}

}  // namespace brisko::platform::os_info
