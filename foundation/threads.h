// Named threads. Every thread the program starts carries a name, so that `top -H`,
// /proc/<pid>/task/*/comm and a debugger show what runs. Linux keeps 15 bytes of a name; a
// longer one is cut there, at a whole UTF-8 character.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/thread_guard.h"

namespace brisko::threads {

inline constexpr std::size_t kMaxNameBytes = 15;
// Log target of the guard's line.
inline constexpr std::string_view kGuardTarget = "recorder_lib::threads";

// Names the calling thread (pthread_setname_np). A thread the program did not start (the main
// thread, a library's own) keeps the name it has unless its owner calls this.
void set_current_name(std::string_view name);

// The calling thread's name as the system keeps it.
std::string current_name();

// `name` cut to what the system keeps.
std::string kept_name(std::string_view name);

// A std::thread that names itself before it runs `body(args...)` under the thread guard
// (foundation/thread_guard.h): an exception that leaves the body is logged with the thread's
// name and ends only this thread. Arguments are moved into the thread as std::thread does.
template <class F, class... Args>
std::thread start(std::string name, F&& body, Args&&... args) {
  return std::thread(
      [name = std::move(name)](std::decay_t<F> f, std::decay_t<Args>... a) mutable {
        set_current_name(name);
        run_guarded(kGuardTarget, name, [&] { std::invoke(std::move(f), std::move(a)...); });
      },
      std::forward<F>(body), std::forward<Args>(args)...);
}

}  // namespace brisko::threads
