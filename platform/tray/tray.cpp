/*
 * Renders a menu as text by recursion: describe starts with an empty string at depth 0, and
 * describe_into appends to it, going one level deeper for each submenu. Each level adds two spaces
 * of indent.
 */
#include "platform/tray/tray.h"

namespace brisko::platform::tray {
namespace {

void describe_into(const Menu& menu, int depth, std::string& out) {
  for (const MenuItem& m : menu) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        out += "---\n";
        break;
      case MenuItem::Kind::Item:
        out += m.label + " [" + m.id + "]\n";
        break;
      case MenuItem::Kind::Submenu:
        out += "> " + m.label + "\n";
        describe_into(m.children, depth + 1, out);
        break;
    }
  }
}

}  // namespace

std::string describe(const Menu& menu) {
  std::string out;
  describe_into(menu, 0, out);
  return out;
}

}  // namespace brisko::platform::tray
