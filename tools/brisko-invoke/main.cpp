// brisko-invoke: runs IPC commands of brisko_ravo through the real router, without a window.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/events.h"
#include "foundation/ipc/router.h"
#include "foundation/runtime.h"
#include "foundation/termination.h"
#include "src/camera/commands.h"
#include "src/camera/websocket.h"
#include "src/capture_recording/recorder/session.h"
#include "src/lib/command_table.h"
#include "src/lib/setup.h"
#include "src/live_recording/commands.h"
#include "src/live_recording/http.h"

namespace {

// Printed to standard output with status 0 for --help, and to standard error with status 2 when
// the arguments do not fit together. Status 2 thus stays apart from the 1 of a failed command.
constexpr const char* kUsage = R"(usage: brisko-invoke [--test-commands] COMMAND [JSON]
       brisko-invoke [--test-commands] --list | --describe
       brisko-invoke [--test-commands] < LINES

Runs IPC commands of brisko_ravo through the real router, with the managed states that need
no window.

  COMMAND [JSON]   runs one command with the JSON argument object (default {}) and prints
                   the reply as one JSON line: the result on success (exit status 0), the
                   error text as a JSON string on failure (exit status 1).
  --list           prints the registered command names, one per line.
  --describe       prints one line per command: NAME sync|async and its parameters in the
                   order they are read, KEY:TYPE for arguments (TYPE? when optional),
                   KEY:state for managed states, app for the application handle.
  (no COMMAND)     reads lines "COMMAND JSON" from standard input and runs them in order in
                   one process. Each reply is one line {"ok":RESULT} or {"error":"TEXT"}.
                   A line "sleep SECONDS" waits that long; blank lines and lines starting
                   with # are skipped. Exit status 0 when every reply succeeded, else 1.
  --test-commands  also enters the diagnostic commands test_echo {value}, test_sleep {ms},
                   test_emit {event, payload?, label?} and test_fail {message}.

Events are printed to standard error, one line each: "event NAME PAYLOAD" or
"event-to LABEL NAME PAYLOAD". Log records go to standard error as well.
)";

// Prints each event on standard error.
class PrintingSink : public brisko::events::Sink {
 public:
  // The mutex is shared with emit_to, so events from different threads are written one at a time.
  // The lengths are passed to %.*s because a string_view need not end in a NUL.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(event.size()), event.data(),
                 dump(payload).c_str());
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "event-to %.*s %.*s %s\n", static_cast<int>(label.size()), label.data(),
                 static_cast<int>(event.size()), event.data(), dump(payload).c_str());
  }

 private:
  static std::string dump(const nlohmann::json& payload) {
    // Indent -1 keeps the payload on one line. With the replace handler, invalid UTF-8 becomes
    // U+FFFD; the default handler would throw out of emit.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::mutex mutex_;
};

// The descriptors after each lambda stand in the order of its parameters and carry the JSON keys.
// Keep both in step when adding a parameter, as --describe prints them in that order too.
void register_test_commands(brisko::ipc::CommandTable& table) {
  using namespace brisko::ipc;
  // An absent value becomes JSON null, so test_echo with {} succeeds and answers null.
  table.add_sync(
      "test_echo", [](std::optional<nlohmann::json> value) { return value.value_or(nullptr); },
      OptionalJson<nlohmann::json>{"value"});
  table.add_async(
      "test_sleep",
      [](std::uint32_t ms) -> boost::asio::awaitable<std::uint32_t> {
        // Suspends the coroutine instead of blocking a thread; the reply is then the same number,
        // so 20 gives 20.
        co_await brisko::runtime::sleep_for(std::chrono::milliseconds(ms));
        co_return ms;
      },
      Json<std::uint32_t>{"ms"});
  table.add_sync(
      "test_emit",
      [](std::string event, std::optional<nlohmann::json> payload,
         std::optional<std::string> label) {
        // The label alone decides the route: with one the sink's emit_to line appears, without one
        // the plain event line. A missing payload is sent as null.
        if (label) {
          brisko::events::emit_to(*label, event, payload.value_or(nullptr));
        } else {
          brisko::events::emit(event, payload.value_or(nullptr));
        }
      },
      Json<std::string>{"event"}, OptionalJson<nlohmann::json>{"payload"},
      OptionalJson<std::string>{"label"});
  table.add_sync(
      "test_fail",
      [](std::string message) -> brisko::Status { return brisko::fail(std::move(message)); },
      Json<std::string>{"message"});
}

// Turns plain text into a quoted JSON string: a "b" becomes "a \"b\"". Used for error texts, which
// arrive unquoted, unlike results, which are JSON already.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Holds what a command run needs, for both the single command and the lines from standard input.
// The states live as long as the tool, so a line can build on what an earlier one left in them.
struct Tool {
  brisko::ipc::CommandTable table;
  brisko::ipc::StateStore states;
  std::shared_ptr<brisko::ipc::AppHandle> app = std::make_shared<brisko::ipc::AppHandle>();
  // main replaces this with its duplicate of the original standard output before the first print,
  // because descriptor 1 then leads to standard error.
  FILE* out = stdout;

  // A command may run as long as it needs (a recording, a download).
  static constexpr auto kReplyWait = std::chrono::hours(24);

  brisko::ipc::Reply run(const std::string& command, const std::string& args) {
    // The last argument turns exceptions off: bad JSON gives a discarded value, which the next
    // check turns into a failed reply. Empty text counts as {}.
    nlohmann::json payload = nlohmann::json::parse(args.empty() ? "{}" : args, nullptr, false);
    if (payload.is_discarded())
      return {false, "brisko-invoke: the arguments are not JSON: " + args};
    return brisko::ipc::call(table, states, app, command, std::move(payload), kReplyWait);
  }

  void print(const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    // Flushed after each line so that a caller reading through a pipe gets the reply before the
    // next command runs.
    std::fflush(out);
  }

  // Splits each line at the first blank after the command. For two spaces and then test_sleep
  // {"ms": 20}, start is 2, end is 12 and rest becomes {"ms": 20}. Commands run one after another,
  // each reply printed before the next line is read.
  int run_lines() {
    bool all_ok = true;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      std::size_t end = line.find_first_of(" \t", start);
      std::string command =
          line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string rest = end == std::string::npos ? "" : line.substr(end);
      rest.erase(0, rest.find_first_not_of(" \t"));
      // On text that is empty by now find_last_not_of gives npos, and npos + 1 wraps to 0, so the
      // erase is a harmless erase from the start.
      rest.erase(rest.find_last_not_of(" \t\r") + 1);
      if (command == "sleep") {
        char* stop = nullptr;
        double seconds = std::strtod(rest.c_str(), &stop);
        // Only a whole, non-negative number counts: strtod must stop at the end of the text.
        // "sleep abc" or "sleep -1" falls through and is run as a command named sleep, which gets
        // a reply like any other line.
        if (!rest.empty() && stop && *stop == '\0' && seconds >= 0) {
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          continue;
        }
      }
      brisko::ipc::Reply reply = run(command, rest);
      // One failure settles the exit status at 1, but the remaining lines still run.
      all_ok = all_ok && reply.ok;
      // A successful reply's text is put in as it stands because it is already JSON; quoting it
      // would turn an object into a string.
      print(reply.ok ? "{\"ok\":" + reply.text + "}"
                     : "{\"error\":" + json_string(reply.text) + "}");
    }
    return all_ok ? 0 : 1;
  }
};

// How long the end waits for blocking work: a lookup in flight gives up within about a second.
constexpr auto kBlockingWorkExitWait = std::chrono::seconds(5);

}  // namespace

// The order matters: the HTTP client and the output descriptors are set up first, then the table
// is filled, and --list and --describe return before the runtime, the signal watch and the
// services start. After the commands, recordings are finished before the runtime is, and the event
// sink goes last.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool test_commands = false;
  bool list = false;
  bool describe = false;
  std::vector<std::string> positional;
  // Options may stand anywhere, even after the command. Whatever is not a known option is
  // positional, in order: first the command, then its JSON.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--test-commands") {
      test_commands = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--describe") {
      describe = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() > 2 || ((list || describe) && !positional.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Before any thread: libcurl's set-up must not meet other threads, nor run after exit.
  brisko::live_recording::init_http_client();

  // Replies own the standard output; everything else printed there (log records, libraries)
  // goes to the standard error.
  int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  FILE* replies = reply_fd >= 0 ? fdopen(reply_fd, "w") : nullptr;
  // The duplicate must exist before dup2, which closes the original descriptor 1. If duplicating
  // failed, replies is null and dup2 is not tried.
  if (!replies || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("brisko-invoke");
    return 2;
  }

  Tool tool;
  tool.out = replies;
  brisko::lib::build_command_table(tool.table);
  if (test_commands) register_test_commands(tool.table);

  // With both options given, --list wins. Returning without closing replies loses nothing, since
  // print flushes each line.
  if (list) {
    for (std::string_view name : tool.table.names()) tool.print(std::string(name));
    return 0;
  }
  if (describe) {
    using Source = brisko::ipc::Parameter::Source;
    for (const brisko::ipc::Command& c : tool.table.commands()) {
      std::string line = c.name + (c.kind == brisko::ipc::CommandKind::Sync ? " sync" : " async");
      for (const brisko::ipc::Parameter& p : c.parameters) {
        switch (p.source) {
          case Source::Json:
          case Source::OptionalJson:
            // Both kinds of argument share this branch, so the ? of an optional one is part of
            // p.type already, as in payload:any?.
            line += " " + p.key + ":" + p.type;
            break;
          case Source::State:
            line += " " + p.key + ":state";
            break;
          case Source::App:
            line += " app";
            break;
          case Source::Window:
            line += " window";
            break;
        }
      }
      tool.print(line);
    }
    return 0;
  }

  // Set before the runtime and the services start, so that events sent while they come up are
  // printed too.
  brisko::events::set_sink(std::make_shared<PrintingSink>());
  brisko::runtime::start(0);
  // SIGTERM, SIGINT or SIGHUP: a running recording's file is finished before the process ends.
  brisko::termination::watch_signals([replies](int signal) {
    brisko::capture_recording::recorder::finish_recording_before_exit();
    brisko::live_recording::stop_all_live_recording_tasks();
    // _Exit flushes no stdio buffers and runs no exit handlers, so both streams are flushed by
    // hand first.
    std::fflush(replies);
    std::fflush(stderr);
    // The shell's convention for a death by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    std::_Exit(128 + signal);
  });
  // Must come before the two calls below, which work on the states registered here.
  brisko::lib::register_headless_states(tool.states);
  // The scheduler's stored tasks, as the program's set-up step loads them.
  brisko::lib::start_task_stores(tool.states, brisko::lib::LoadWait::UntilLoaded);
  // The camera frame service on a free port unless one is asked for: the tool runs beside the
  // program and beside other tools, and must not take the program's port.
  brisko::camera::start_camera_ws_service(tool.states,
                                          std::getenv("BRISKO_CAMERA_WS_PORT") != nullptr
                                              ? brisko::camera::camera_ws_port_setting()
                                              : uint16_t{0});

  int status;
  if (positional.empty()) {
    status = tool.run_lines();
  } else {
    brisko::ipc::Reply reply = tool.run(positional[0], positional.size() > 1 ? positional[1] : "");
    // A single command's reply is printed bare, without the ok or error wrapper of the line mode;
    // only the exit status tells a result from an error.
    tool.print(reply.ok ? reply.text : json_string(reply.text));
    status = reply.ok ? 0 : 1;
  }
  // A recording still running when the lines end is finished, not cut off; so are the live
  // rooms' recordings.
  brisko::capture_recording::recorder::finish_recording_before_exit();
  brisko::live_recording::stop_all_live_recording_tasks();
  // Blocking work still under way (a live room's lookup) gives up; a thread that does not end
  // in time must not meet the exit handlers, so the process then ends without them.
  const bool ended = brisko::runtime::finish(kBlockingWorkExitWait);
  // Removed only after the runtime has been finished, so events from the last work still reach
  // standard error.
  brisko::events::set_sink(nullptr);
  std::fclose(replies);
  if (!ended) {
    // Flushes all open output streams, which _Exit would not do. The exit status stays that of the
    // commands, even when the wait ran out.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
