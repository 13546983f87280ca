// Named events to the pages: a JSON payload to every window or to the window with one label.
// Callable from any thread. The shell installs the sink that delivers to its windows;
// brisko-invoke installs one that prints; tests install a recording one.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

namespace brisko::events {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) = 0;
};

// Replaces the sink; null drops every event. Returns the sink that was installed before.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Whether `name` may name an event: not empty; letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

void emit(std::string_view event, const nlohmann::json& payload = nullptr);
void emit_to(std::string_view label, std::string_view event,
             const nlohmann::json& payload = nullptr);

}  // namespace brisko::events
