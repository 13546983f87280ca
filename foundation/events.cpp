/*
 * Routes events to one process-wide sink, which set_sink() swaps and both emit functions look up
 * on each call; with no sink the event is dropped.
 */
#include "foundation/events.h"

#include <mutex>

namespace brisko::events {
namespace {
// Guards g_sink (the pointer only: a sink is called after the lock is let go).
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;

std::shared_ptr<Sink> current() {
  std::lock_guard lock(g_mutex);
  return g_sink;
}
}  // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mutex);
  // The old sink is handed to the caller, so its destructor does not run under g_mutex.
  std::swap(g_sink, sink);
  return sink;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit(std::string_view event, const nlohmann::json& payload) {
  // The local shared_ptr keeps the sink alive during the call, even if another thread replaces it
  // meanwhile.
  if (auto sink = current()) sink->emit(event, payload);
}

void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  if (auto sink = current()) sink->emit_to(label, event, payload);
}

}  // namespace brisko::events
