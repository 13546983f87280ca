// The asynchronous runtime: one Boost.Asio io_context run by a pool of worker threads.
// Asynchronous command bodies and long-lived tasks are C++20 coroutines on it. Work that
// blocks (file hashing, waiting for a child process, slow system calls) goes to a separate
// blocking pool through run_blocking, so it never holds a worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace brisko::runtime {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Starts `threads` workers (0: one per processor). A second call while running does nothing.
void start(std::size_t threads);

// Stops the workers and joins them. Tasks not finished stay suspended until the next start.
void stop();

bool running();

// For the end of a program, on its main thread: stops the workers, starts no more blocking jobs
// (those posted later are never run), tells the running ones that the program is finishing
// (`finishing()`), and waits up to `bound` for every thread of the blocking pool to end. False
// when some still run: the caller must then end the process with std::_Exit (after flushing
// what it writes), because exit handlers would tear down libraries' global state (OpenSSL's,
// libcurl's) under those threads.
bool finish(std::chrono::milliseconds bound);

// True once `finish` has begun. Blocking work that can give up early (an HTTP request) asks.
bool finishing();

// The process-wide io_context. Usable before start: handlers wait until workers run.
boost::asio::io_context& io();

// Runs a task on the workers. An exception escaping the task is logged and the task ends;
// it never ends the process.
void spawn(awaitable<void> task);

// Suspends the calling coroutine for the duration.
awaitable<void> sleep_for(std::chrono::milliseconds duration);

// A timer on the runtime's io_context.
boost::asio::steady_timer make_timer();

namespace detail {
// Runs job on a thread of the blocking pool. The pool grows while every thread is busy and
// shrinks when threads stay idle.
void post_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs f on the blocking pool and resumes the coroutine on its own executor with f's result.
// An exception thrown by f is rethrown in the coroutine.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> value;
  std::exception_ptr error;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        // The work guard keeps the io_context from running out of work while f runs.
        auto guard = boost::asio::make_work_guard(ex);
        detail::post_blocking(
            [&, handler = std::move(handler), guard = std::move(guard)]() mutable {
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                  value.emplace(true);
                } else {
                  value.emplace(f());
                }
              } catch (...) {
                error = std::current_exception();
              }
              auto resume_on = guard.get_executor();
              boost::asio::post(resume_on, std::move(handler));
            });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// Runs a coroutine on the runtime and waits for its result on the calling thread (which must
// not be a worker). For callers outside the runtime: tools, start-up code, tests.
template <class T>
T block_on(awaitable<T> task) {
  auto future = boost::asio::co_spawn(io(), std::move(task), boost::asio::use_future);
  return future.get();
}

}  // namespace brisko::runtime
