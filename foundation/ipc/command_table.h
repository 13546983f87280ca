// The command table: every IPC command, declared once with its kind, its parameters in the
// order they are read, and its body. A subsystem enters its commands in
// `void register_<x>_commands(brisko::ipc::CommandTable&)`:
//
//   t.add_sync("set_selected_screen_id", &set_selected_screen_id,
//              State<ScreenManager>{"state"}, Json<uint32_t>{"screenId"});
//   t.add_async("refresh_screens", &refresh_screens, State<ScreenManager>{"state"});
//
// Parameter sources, read in the order given (managed states first, by convention), and what
// the body gets for each:
//   Json<T>{"camelKey"}           T; the argument is required
//   OptionalJson<T>{"camelKey"}   std::optional<T>; a missing key or null is std::nullopt
//   State<S>{"key"}               S&, the managed state S; the key only names it in errors
//   App{}                         brisko::ipc::AppHandle&, the application handle
//   CallingWindow{}               std::string, the label of the calling window ("" headless)
//
// A synchronous body returns Result<R>, Status, R or void and runs on the calling thread. An
// asynchronous body returns boost::asio::awaitable<one of those> and runs as a task on the
// runtime. Results are written with brisko::json::to_compact. A body that throws is answered
// with an error text and logged.
#pragma once

#include "foundation/ipc/arguments.h"
#include "foundation/ipc/invocation.h"
#include "foundation/ipc/state_store.h"
#include "foundation/json_record.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisko::ipc {

template <class T>
struct Json {
  std::string key;
};
template <class T>
struct OptionalJson {
  std::string key;
};
template <class S>
struct State {
  std::string key;
};
struct App {};
struct CallingWindow {};

enum class CommandKind { Sync, Async };

// Runs one invocation: reads its parameters, runs the body and replies.
using CommandHandler = std::function<void(Invocation&&, StateStore&, std::shared_ptr<AppHandle>)>;

// What a command reads, for listings and table checks.
struct Parameter {
  enum class Source { Json, OptionalJson, State, App, Window };
  Source source;
  // Empty for the application handle.
  std::string key;
  // JSON type in table notation ("uint32", "list of text", ...); empty for states.
  std::string type;
};

struct Command {
  std::string name;
  CommandKind kind;
  std::vector<Parameter> parameters;
  CommandHandler handler;
};

namespace detail {

inline constexpr std::string_view kTarget = "recorder_lib::ipc";

std::string state_not_managed(std::string_view key, std::string_view command);
std::string body_failed(std::string_view command, const std::exception_ptr& error);

// The JSON type of T in the notation of the command table.
template <class T>
std::string type_name() {
  namespace j = brisko::json::detail;
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, brisko::json::FilePath>) {
    return "path";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "any";
  } else if constexpr (j::is_optional<T>::value) {
    return type_name<typename T::value_type>() + "?";
  } else if constexpr (j::is_vector<T>::value) {
    return "list of " + type_name<typename T::value_type>();
  } else if constexpr (j::is_std_array<T>::value) {
    return "array of " + std::to_string(std::tuple_size_v<T>) + " " +
           type_name<typename T::value_type>();
  } else if constexpr (requires { brisko::json::Record<T>::expecting; }) {
    std::string_view e = brisko::json::Record<T>::expecting;
    if (e.starts_with("struct ")) e.remove_prefix(7);
    return std::string(e);
  } else {
    return "enumeration";
  }
}

template <class T>
Parameter describe(const Json<T>& s) {
  return {Parameter::Source::Json, s.key, type_name<T>()};
}
template <class T>
Parameter describe(const OptionalJson<T>& s) {
  return {Parameter::Source::OptionalJson, s.key, type_name<T>() + "?"};
}
template <class S>
Parameter describe(const State<S>& s) {
  return {Parameter::Source::State, s.key, {}};
}
inline Parameter describe(const App&) {
  return {Parameter::Source::App, {}, {}};
}
inline Parameter describe(const CallingWindow&) {
  return {Parameter::Source::Window, {}, {}};
}

// What each source hands the body, as stored between reading and the call.
template <class Src>
struct Arg;
template <class T>
struct Arg<Json<T>> {
  using type = T;
};
template <class T>
struct Arg<OptionalJson<T>> {
  using type = std::optional<T>;
};
template <class S>
struct Arg<State<S>> {
  using type = S*;
};
template <>
struct Arg<App> {
  using type = AppHandle*;
};
template <>
struct Arg<CallingWindow> {
  using type = std::string;
};

// The argument as the body receives it.
template <class V>
decltype(auto) pass(V& value) {
  if constexpr (std::is_pointer_v<V>) {
    return *value;
  } else {
    return std::move(value);
  }
}

struct CallContext {
  const Payload& payload;
  std::string_view command;
  StateStore& states;
  AppHandle* app;
  std::string_view window;
};

template <class T>
Status read_source(const Json<T>& src, std::optional<T>& out, const CallContext& c) {
  auto r = Arguments(c.payload, c.command, ArgumentStyle::Table).required<T>(src.key);
  if (!r) return fail(std::move(r.error()));
  out.emplace(std::move(*r));
  return ok();
}

template <class T>
Status read_source(const OptionalJson<T>& src, std::optional<std::optional<T>>& out,
                   const CallContext& c) {
  auto r = Arguments(c.payload, c.command, ArgumentStyle::Table).optional<T>(src.key);
  if (!r) return fail(std::move(r.error()));
  out.emplace(std::move(*r));
  return ok();
}

template <class S>
Status read_source(const State<S>& src, std::optional<S*>& out, const CallContext& c) {
  S* state = c.states.template get<S>();
  if (!state) return fail(state_not_managed(src.key, c.command));
  out.emplace(state);
  return ok();
}

inline Status read_source(const App&, std::optional<AppHandle*>& out, const CallContext& c) {
  out.emplace(c.app);
  return ok();
}

inline Status read_source(const CallingWindow&, std::optional<std::string>& out,
                          const CallContext& c) {
  out.emplace(c.window);
  return ok();
}

// Reads every source in order into `values`; the first failure ends the reading.
template <class... Srcs>
Status read_all(const std::tuple<Srcs...>& sources,
                std::tuple<std::optional<typename Arg<Srcs>::type>...>& values,
                const CallContext& c) {
  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((status = read_source(std::get<I>(sources), std::get<I>(values), c),
            status.has_value()) &&
           ...);
  }
  (std::index_sequence_for<Srcs...>{});
  return status;
}

template <class F, class... Srcs>
decltype(auto) call_body(F& body, std::tuple<std::optional<typename Arg<Srcs>::type>...>& values) {
  return std::apply([&](auto&... v) -> decltype(auto) { return std::invoke(body, pass(*v)...); },
                    values);
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

template <class T>
struct awaited;
template <class T>
struct awaited<boost::asio::awaitable<T>> {
  using type = T;
};

template <class R>
void reply_value(Responder& responder, R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>::value) {
    if (!value) {
      responder.error(std::move(value.error()));
    } else if constexpr (std::is_void_v<typename V::value_type>) {
      responder.ok("null");
    } else {
      responder.ok(brisko::json::to_compact(*value));
    }
  } else {
    responder.ok(brisko::json::to_compact(value));
  }
}

template <class F, class... Srcs>
void run_sync(F& body, const std::tuple<Srcs...>& sources, Invocation&& inv, StateStore& states,
              const std::shared_ptr<AppHandle>& app) {
  try {
    std::tuple<std::optional<typename Arg<Srcs>::type>...> values;
    CallContext c{inv.payload, inv.command, states, app.get(), inv.window};
    if (auto st = read_all(sources, values, c); !st)
      return inv.responder.error(std::move(st.error()));
    using R = decltype(call_body<F, Srcs...>(body, values));
    if constexpr (std::is_void_v<R>) {
      call_body<F, Srcs...>(body, values);
      inv.responder.ok("null");
    } else {
      reply_value(inv.responder, call_body<F, Srcs...>(body, values));
    }
  } catch (...) {
    std::string text = body_failed(inv.command, std::current_exception());
    log::error(kTarget, "{}", text);
    inv.responder.error(std::move(text));
  }
}

template <class F, class... Srcs>
boost::asio::awaitable<void> run_async(F body, std::tuple<Srcs...> sources, Invocation inv,
                                       StateStore* states, std::shared_ptr<AppHandle> app) {
  std::exception_ptr failure;
  try {
    std::tuple<std::optional<typename Arg<Srcs>::type>...> values;
    CallContext c{inv.payload, inv.command, *states, app.get(), inv.window};
    if (auto st = read_all(sources, values, c); !st) {
      inv.responder.error(std::move(st.error()));
      co_return;
    }
    using Task = decltype(call_body<F, Srcs...>(body, values));
    using R = typename awaited<std::remove_cvref_t<Task>>::type;
    if constexpr (std::is_void_v<R>) {
      co_await call_body<F, Srcs...>(body, values);
      inv.responder.ok("null");
    } else {
      reply_value(inv.responder, co_await call_body<F, Srcs...>(body, values));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string text = body_failed(inv.command, failure);
    log::error(kTarget, "{}", text);
    inv.responder.error(std::move(text));
  }
}

}  // namespace detail

class CommandTable {
 public:
  template <class F, class... Srcs>
  void add_sync(std::string_view name, F body, Srcs... sources) {
    std::vector<Parameter> parameters{detail::describe(sources)...};
    add(name, CommandKind::Sync, std::move(parameters),
        [body = std::move(body), sources = std::make_tuple(std::move(sources)...)](
            Invocation&& inv, StateStore& states, std::shared_ptr<AppHandle> app) mutable {
          detail::run_sync(body, sources, std::move(inv), states, app);
        });
  }

  template <class F, class... Srcs>
  void add_async(std::string_view name, F body, Srcs... sources) {
    std::vector<Parameter> parameters{detail::describe(sources)...};
    add(name, CommandKind::Async, std::move(parameters),
        [body = std::move(body), sources = std::make_tuple(std::move(sources)...)](
            Invocation&& inv, StateStore& states, std::shared_ptr<AppHandle> app) {
          brisko::runtime::spawn(
              detail::run_async(body, sources, std::move(inv), &states, std::move(app)));
        });
  }

  // The command of exactly this name (byte for byte), or null. Allocates nothing.
  const Command* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Every registered name, in byte order.
  std::vector<std::string_view> names() const;
  const std::vector<Command>& commands() const { return commands_; }
  std::size_t size() const { return commands_.size(); }

 private:
  void add(std::string_view name, CommandKind kind, std::vector<Parameter> parameters,
           CommandHandler handler);
  std::vector<Command> commands_;  // sorted by name
};

}  // namespace brisko::ipc
