#include "src/screens/types.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace brisko::screens {

std::string to_debug_text(const Bounds& b) {
  return fmt::format("Bounds {{ x: {}, y: {}, width: {}, height: {} }}", b.x, b.y, b.width,
                     b.height);
}

std::string to_debug_text(const LibraryTarget& t) {
  if (const auto* d = std::get_if<DisplayTarget>(&t)) {
    return fmt::format("Display {{ id: {}, title: {}, monitor: {:x} }}", d->id,
                       nlohmann::json(d->title).dump(), d->monitor);
  }
  const auto& w = std::get<WindowTarget>(t);
  return fmt::format("Window {{ id: {}, title: {} }}", w.id, nlohmann::json(w.title).dump());
}

}  // namespace brisko::screens
