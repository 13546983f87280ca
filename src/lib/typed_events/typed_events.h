// Typed events: four events that are types of their own, each with a fixed wire name. The
// wire names are collected once at start (build_event_collection) and mounted into the
// EventNameTable by the set-up step; a typed event is sent only under the name the table gives.
// Every other event is sent under a plain name with brisko::events::emit.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace brisko::lib {

// The identity of an event type: the address of a constant of its own, unique per type.
using EventId = const void*;
template <class E>
EventId event_id() {
  static constexpr char kTag = 0;
  return &kTag;
}

struct AudioInputLevelChange {
  static constexpr std::string_view kWireName = "audio-input-level-change";
  double level = 0;
  nlohmann::json payload() const { return level; }
  static std::string event_name();
};

// Registered only; nothing sends it.
struct AudioSystemLevelChange {
  static constexpr std::string_view kWireName = "audio-system-level-change";
  double level = 0;
  nlohmann::json payload() const { return level; }
};

struct CameraEnabledChange {
  static constexpr std::string_view kWireName = "camera-enabled-change";
  bool enabled = false;
  nlohmann::json payload() const { return {{"enabled", enabled}}; }
  static std::string event_name();
};

struct CameraStyleChange {
  static constexpr std::string_view kWireName = "camera-style-change";
  std::string style;  // "off", "rectangle" or "circle"
  nlohmann::json payload() const { return {{"style", style}}; }
  static std::string event_name();
};

// Wire name -> identity, in registration order.
class EventCollection {
 public:
  // Fails with "Another event with name <name> is already registered!".
  Status add(std::string name, EventId id);
  template <class E>
  void add() {
    add_or_die(std::string(E::kWireName), event_id<E>());
  }
  const std::vector<std::pair<std::string, EventId>>& entries() const { return entries_; }

 private:
  void add_or_die(std::string name, EventId id);
  std::vector<std::pair<std::string, EventId>> entries_;
};

// The four typed events, in registration order.
EventCollection build_event_collection();

class EventNameTable {
 public:
  struct Entry {
    std::optional<std::string> prefix;  // always absent: the application registers its events
    std::string name;
  };
  void put(EventId id, Entry entry);
  // The wire name to send under; nullopt when the type is not in the table.
  std::optional<std::string> lookup(EventId id, std::string_view own_name) const;
  std::size_t size() const;

 private:
  // Guards entries_; lookups share it.
  mutable std::shared_mutex mutex_;
  std::map<EventId, Entry> entries_;
};

// Puts every event of `events` into the process's name table, creating it first when there is
// none. Mounting again keeps one table. Returns the table.
std::shared_ptr<EventNameTable> mount_events(const EventCollection& events);
// The mounted table, or null.
std::shared_ptr<EventNameTable> mounted_table();

// The wire name of an event type. Ends the process when the table was never mounted or the type
// is not in it ("Event <name> not found in registry!").
std::string event_name_of(EventId id, std::string_view own_name);
template <class E>
std::string event_name_of() {
  return event_name_of(event_id<E>(), E::kWireName);
}

// Sends `payload` to every window under `wire_name`, after checking the name: letters, digits,
// "-", "/", ":" and "_" only.
Status emit_named(const std::string& wire_name, const nlohmann::json& payload);

// Sends a typed event to every window under its wire name.
template <class E>
Status emit_typed(const E& event) {
  return emit_named(event_name_of<E>(), event.payload());
}

}  // namespace brisko::lib
