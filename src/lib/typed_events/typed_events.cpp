/*
 * Maps typed events to the wire names they are sent under. The collection gathers pairs of name
 * and identity, mounting copies them into one table for the process, and each typed send looks its
 * name up there. Mounting must come before the first typed send, since a missing table or entry
 * ends the process.
 */
#include "src/lib/typed_events/typed_events.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/events.h"
#include "foundation/log.h"

namespace brisko::lib {
namespace {

constexpr std::string_view kTarget = "recorder_lib";

// Writes to stderr as well as the log, so the reason shows on the console; abort then ends the
// process without running destructors.
[[noreturn]] void fatal(const std::string& message) {
  log::error(kTarget, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// Guards g_table (the pointer; the table guards its own entries).
std::mutex g_table_mutex;
// Shared ownership lets a caller keep using the table after the mutex is released.
std::shared_ptr<EventNameTable> g_table;

}  // namespace

Status EventCollection::add(std::string name, EventId id) {
  for (const auto& [n, i] : entries_) {
    // Only names are compared: one identity under two names passes here, and the table, keyed by
    // identity, then keeps the later entry.
    if (n == name) return fail("Another event with name " + name + " is already registered!");
  }
  entries_.emplace_back(std::move(name), id);
  return {};
}

void EventCollection::add_or_die(std::string name, EventId id) {
  if (auto r = add(std::move(name), id); !r) fatal(r.error());
}

EventCollection build_event_collection() {
  EventCollection c;
  c.add<AudioInputLevelChange>();
  c.add<AudioSystemLevelChange>();
  c.add<CameraEnabledChange>();
  c.add<CameraStyleChange>();
  return c;
}

void EventNameTable::put(EventId id, Entry entry) {
  std::unique_lock lock(mutex_);
  // Replaces an entry that is already there, so mounting the same events again leaves the size
  // unchanged.
  entries_.insert_or_assign(id, std::move(entry));
}

std::optional<std::string> EventNameTable::lookup(EventId id, std::string_view own_name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // The entry shows that the type is registered and supplies the prefix; the rest of the text is
  // the caller's own_name.
  if (it->second.prefix) return *it->second.prefix + std::string(own_name);
  return std::string(own_name);
}

std::size_t EventNameTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::shared_ptr<EventNameTable> mount_events(const EventCollection& events) {
  std::shared_ptr<EventNameTable> table;
  {
    std::lock_guard lock(g_table_mutex);
    if (!g_table) g_table = std::make_shared<EventNameTable>();
    // The pointer is copied under the lock, so the entries can be filled in without holding
    // g_table_mutex.
    table = g_table;
  }
  for (const auto& [name, id] : events.entries()) {
    table->put(id, EventNameTable::Entry{std::nullopt, name});
  }
  return table;
}

std::shared_ptr<EventNameTable> mounted_table() {
  std::lock_guard lock(g_table_mutex);
  return g_table;
}

std::string event_name_of(EventId id, std::string_view own_name) {
  auto table = mounted_table();
  if (!table) fatal("the typed event name table was never mounted");
  auto name = table->lookup(id, own_name);
  if (!name) fatal("Event " + std::string(own_name) + " not found in registry!");
  return *name;
}

Status emit_named(const std::string& wire_name, const nlohmann::json& payload) {
  if (!events::is_valid_event_name(wire_name)) {
    return fail("invalid event name " + wire_name +
                ": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  // Success means that the name was accepted; how the delivery went is not reported to the caller.
  events::emit(wire_name, payload);
  return {};
}

std::string AudioInputLevelChange::event_name() {
  return event_name_of<AudioInputLevelChange>();
}
std::string CameraEnabledChange::event_name() {
  return event_name_of<CameraEnabledChange>();
}
std::string CameraStyleChange::event_name() {
  return event_name_of<CameraStyleChange>();
}

}  // namespace brisko::lib
