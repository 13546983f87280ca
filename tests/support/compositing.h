// Whether an X server has a compositing manager (one that makes see-through windows show what
// lies beneath them).
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace brisko::testing {

// Whether a compositing manager owns the _NET_WM_CM_S0 selection of the X server `display`.
inline bool compositing_manager_runs(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (xcb_connection_has_error(c) == 0) {
    const char* name = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, name), nullptr);
    if (atom != nullptr) {
      auto* owner =
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
      owned = owner != nullptr && owner->owner != XCB_NONE;
      std::free(owner);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return owned;
}

}  // namespace brisko::testing
