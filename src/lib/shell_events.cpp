/*
 * Passes the program's events on to the shell's windows through a sink that the install function
 * sets for the whole process. A send that the shell refuses becomes a warning in the log, because
 * the sink's methods return nothing to the sender.
 */
#include "src/lib/shell_events.h"

#include "foundation/events.h"
#include "foundation/log.h"
#include "platform/shell/shell.h"

namespace brisko::lib {
namespace {

class ShellSink : public events::Sink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (auto r = shell::emit(event, payload); !r) {
      log::warn("webhost::event", "event {} not sent: {}", event, r.error());
    }
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override {
    if (auto r = shell::emit_to(label, event, payload); !r) {
      log::warn("webhost::event", "event {} to {} not sent: {}", event, label, r.error());
    }
  }
};

}  // namespace

void install_event_sink() {
  events::set_sink(std::make_shared<ShellSink>());
}
void remove_event_sink() {
  events::set_sink(nullptr);
}

}  // namespace brisko::lib
