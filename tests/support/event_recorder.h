// A sink for tests that keeps every event the code emits, to all windows or to one. Callable
// from any thread; readers get copies.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/events.h"

namespace brisko::testing {

class EventRecorder : public brisko::events::Sink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    // The window label of an event sent to one window; empty for one sent to all.
    std::string label;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, {}});
    arrived_.notify_all();
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, std::string(label)});
    arrived_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `name`, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // The events named `name`, in order.
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // How many events named `name` came.
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return count_locked(name);
  }
  // Waits until `n` events named `name` have come; false when `limit` passed first.
  bool wait_for(std::string_view name, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return count_locked(name) >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::size_t count_locked(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }

  mutable std::mutex mutex_;  // guards events_
  mutable std::condition_variable arrived_;
  std::vector<Event> events_;
};

}  // namespace brisko::testing
