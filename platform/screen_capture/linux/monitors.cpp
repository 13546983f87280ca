// RandR monitor enumeration over xcb.
#include "platform/screen_capture/monitors.h"

#include "platform/screen_capture/linux/randr_monitors.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace brisko::platform::screen_capture {
namespace {

// Lists the monitors of an X display by asking the server over xcb. `list_monitors` connects,
// finds the root window, insists on RandR 1.5, and turns each `RandrMonitor` from
// `x11::randr_monitors` into a `Monitor`, adding output names and a refresh rate. The adapter name
// and the scale belong to the whole screen, so they are asked once and copied into every entry.
// xcb hands out replies as malloc'ed blocks owned by the caller, so `Reply` releases them with
// `free`, while `Connection` closes the socket; a null reply means the request failed.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// Costs one round trip to the server. The name in the reply has no terminating zero, so its length
// must be passed along; a failed request gives an empty string.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

// The 1 is only-if-exists: an unknown name yields `XCB_ATOM_NONE` instead of creating a new atom
// on the server. A failed request gives the same answer, so callers have one case to test.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Refresh rate of a mode: pixels per second over pixels per frame, with the corrections for
// interlaced (two fields per frame) and double-scanned (each line twice) modes.
uint32_t mode_refresh_hz(const xcb_randr_mode_info_t& m) {
  // Kept as a double because halving an odd line count must not truncate. With a dot clock of
  // 74250000, htotal 2200 and 1125 interlaced lines, vtotal becomes 562.5 and the result is
  // 74250000 / (2200 × 562.5) = 60. Fractional rates are rounded, so 59.94 also gives 60.
  double vtotal = m.vtotal;
  if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) vtotal *= 2;
  if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) vtotal /= 2;
  if (m.htotal == 0 || vtotal <= 0 || m.dot_clock == 0) return 0;
  return static_cast<uint32_t>(std::lround(m.dot_clock / (m.htotal * vtotal)));
}

// Takes the name of the first RandR provider. With no provider, a failed request or an empty name
// it falls back to the X server's vendor string, which is part of the connection setup and needs
// no further request.
std::string adapter_name(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_randr_get_providers_reply_t> providers(
      xcb_randr_get_providers_reply(c, xcb_randr_get_providers(c, root), nullptr));
  if (providers && xcb_randr_get_providers_providers_length(providers.get()) > 0) {
    xcb_randr_provider_t p = xcb_randr_get_providers_providers(providers.get())[0];
    Reply<xcb_randr_get_provider_info_reply_t> info(xcb_randr_get_provider_info_reply(
        c, xcb_randr_get_provider_info(c, p, providers->timestamp), nullptr));
    if (info && xcb_randr_get_provider_info_name_length(info.get()) > 0) {
      return std::string(
          xcb_randr_get_provider_info_name(info.get()),
          static_cast<std::size_t>(xcb_randr_get_provider_info_name_length(info.get())));
    }
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  return std::string(xcb_setup_vendor(setup),
                     static_cast<std::size_t>(xcb_setup_vendor_length(setup)));
}

// Desktop scale from the `Xft.dpi` resource, with 96 dpi as 1.0, so 144 gives 1.5. Each failure on
// the way, and a dpi of zero or less, ends in 1.0.
double screen_scale(xcb_connection_t* c, xcb_window_t root) {
  xcb_atom_t resource_manager = intern(c, "RESOURCE_MANAGER");
  if (resource_manager == XCB_ATOM_NONE) return 1.0;
  // The resource database is a few kilobytes; 64 KiB is far beyond any real one.
  constexpr uint32_t kMaxResourceLongs = 16 * 1024;
  // The length is counted in 4-byte units: 16 × 1024 of them make the 64 KiB. A property that
  // doesn't exist still gets a reply, but with format 0, which the check for format 8 turns away.
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, resource_manager, XCB_ATOM_STRING, 0, kMaxResourceLongs),
      nullptr));
  if (!r || r->format != 8) return 1.0;
  std::string_view text(static_cast<const char*>(xcb_get_property_value(r.get())),
                        static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  auto dpi = xft_dpi_from_resources(text);
  if (!dpi || *dpi <= 0) return 1.0;
  return *dpi / 96.0;
}

}  // namespace

// The first line whose key is exactly `Xft.dpi` decides: if its number can't be read the answer is
// nullopt, and later lines are not tried. Blanks are trimmed before the colon and after it, but
// not at the start of the line.
std::optional<double> xft_dpi_from_resources(std::string_view resources) {
  while (!resources.empty()) {
    auto end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    // The last line may lack a newline. The npos case needs its own branch, since npos + 1 wraps
    // to 0 and the loop would go over the same text forever.
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != "Xft.dpi") continue;
    std::string_view value = line.substr(colon + 1);
    // `from_chars` doesn't skip leading blanks itself and would report an error on them.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    double dpi = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    (void)ptr;
    // `from_chars` also accepts "inf" and "nan", hence the finite check. Text after the number is
    // ignored.
    if (ec == std::errc() && std::isfinite(dpi)) return dpi;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace x11 {

Result<std::vector<RandrMonitor>> randr_monitors(xcb_connection_t* c, xcb_window_t root) {
  // The 1 asks for active monitors only.
  Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!monitors) return fail("无法读取 RandR 显示器列表");
  std::vector<RandrMonitor> out;
  for (auto mi = xcb_randr_get_monitors_monitors_iterator(monitors.get()); mi.rem > 0;
       xcb_randr_monitor_info_next(&mi)) {
    const xcb_randr_monitor_info_t* info = mi.data;
    RandrMonitor m;
    m.name_atom = info->name;
    m.name = atom_name(c, info->name);
    m.bounds = Rect{info->x, info->y, info->width, info->height};
    m.width_mm = info->width_in_millimeters;
    m.height_mm = info->height_in_millimeters;
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    // The output ids lie inside the reply's memory, so they are copied before the reply is freed.
    m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(info));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace x11

Result<std::vector<Monitor>> list_monitors(std::string_view display) {
  std::string display_name(display);
  int screen_number = 0;
  Connection conn(
      xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number));
  xcb_connection_t* c = conn.get();
  // `xcb_connect` doesn't return null on failure; it returns a connection in an error state, which
  // still has to be disconnected, as `conn` does.
  if (xcb_connection_has_error(c)) {
    return fail("无法连接到 X 显示服务器: " +
                (display_name.empty() ? std::string("$DISPLAY") : display_name));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // `screen_number` was filled in from the display name: ":0.1" gives 1, so one step is taken to
  // the second root.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("X 显示服务器没有屏幕");
  xcb_window_t root = it.data->root;

  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 5)) {
    return fail("X 显示服务器不支持 RandR 1.5");
  }

  auto monitors = x11::randr_monitors(c, root);
  if (!monitors) return fail(monitors.error());
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));

  const std::string adapter = adapter_name(c, root);
  const double scale = screen_scale(c, root);

  std::vector<Monitor> result;
  for (const x11::RandrMonitor& info : *monitors) {
    Monitor m;
    m.id = info.name_atom;
    m.name = info.name;
    m.adapter = adapter;
    m.x = info.bounds.x;
    m.y = info.bounds.y;
    m.width = static_cast<uint32_t>(info.bounds.width);
    m.height = static_cast<uint32_t>(info.bounds.height);
    m.width_mm = info.width_mm;
    m.height_mm = info.height_mm;
    m.primary = info.primary;
    m.scale = scale;
    m.refresh_rate_hz = 0;

    for (const xcb_randr_output_t output : info.outputs) {
      Reply<xcb_randr_get_output_info_reply_t> out(xcb_randr_get_output_info_reply(
          c,
          xcb_randr_get_output_info(c, output,
                                    resources ? resources->config_timestamp : XCB_CURRENT_TIME),
          nullptr));
      if (!out) continue;
      m.outputs.emplace_back(
          reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.get())),
          static_cast<std::size_t>(xcb_randr_get_output_info_name_length(out.get())));
      // The first output that yields a rate sets it for the monitor; later outputs still add their
      // names above. Without `resources` there is no mode table to look in, so the default rate
      // applies.
      if (m.refresh_rate_hz != 0 || out->crtc == XCB_NONE || !resources) continue;
      Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
          c, xcb_randr_get_crtc_info(c, out->crtc, resources->config_timestamp), nullptr));
      if (!crtc || crtc->mode == XCB_NONE) continue;
      const xcb_randr_mode_info_t* modes =
          xcb_randr_get_screen_resources_current_modes(resources.get());
      const int n_modes = xcb_randr_get_screen_resources_current_modes_length(resources.get());
      for (int k = 0; k < n_modes; ++k) {
        if (modes[k].id == crtc->mode) {
          m.refresh_rate_hz = mode_refresh_hz(modes[k]);
          break;
        }
      }
    }
    if (m.refresh_rate_hz == 0) m.refresh_rate_hz = kDefaultRefreshRateHz;
    result.push_back(std::move(m));
  }

  // If the server marks no primary, the monitor covering the point (0, 0) is chosen, or else the
  // first. One at x = -1920 with width 1920 ends at 0 and doesn't cover it. The sums are 64-bit
  // because a negative position plus an unsigned width would wrap in 32 bits.
  bool any_primary = false;
  for (const auto& m : result) any_primary = any_primary || m.primary;
  if (!any_primary && !result.empty()) {
    Monitor* chosen = &result.front();
    for (auto& m : result) {
      if (m.x <= 0 && m.y <= 0 && static_cast<int64_t>(m.x) + m.width > 0 &&
          static_cast<int64_t>(m.y) + m.height > 0) {
        chosen = &m;
        break;
      }
    }
    chosen->primary = true;
  }
  return result;
}

}  // namespace brisko::platform::screen_capture
