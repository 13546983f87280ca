// The managed states: process-wide objects registered by type at set-up and looked up by the
// commands that name them.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace brisko::ipc {

class StateStore {
 public:
  // Registers `state` as the one state of type S. Returns false (and keeps the first) when a
  // state of that type is already registered.
  template <class S>
  bool manage(std::shared_ptr<S> state) {
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(S)), std::move(state)).second;
  }

  // The state of type S, or null when none is registered. The state lives as long as the store.
  template <class S>
  S* get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(S)));
    return it == states_.end() ? nullptr : static_cast<S*>(it->second.get());
  }

 private:
  // Guards states_ (the map; a state itself guards its own fields). Readers share it.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace brisko::ipc
