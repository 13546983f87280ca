// One invocation of a command by a page: the name, the payload, and the one-shot reply channel.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace brisko::ipc {

// The answer to one invocation: on success `text` is the result as JSON text ("null" for no
// result); on failure it is the plain error text (the shell sends it as a JSON string).
struct Reply {
  bool ok = false;
  std::string text;
};

// The application handle that bodies take (windows, events, exit). The shell derives its own;
// headless callers (brisko-invoke, tests) use this base.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
};

// Sends exactly one reply. A second reply is a programming error: it is logged and dropped.
// A responder destroyed without replying (a task that was torn down) answers with an error,
// so no page is ever left waiting; release() drops it silently instead.
class Responder {
 public:
  using Send = std::move_only_function<void(Reply)>;

  Responder() = default;
  explicit Responder(Send send) : send_(std::move(send)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void reply(Reply reply);
  void ok(std::string json_text) { reply({true, std::move(json_text)}); }
  void error(std::string text) { reply({false, std::move(text)}); }
  bool answered() const { return answered_.load(); }
  void release();

 private:
  Send send_;
  std::atomic<bool> answered_{false};
};

// The arguments of a call: a JSON object (key -> value), or a raw byte payload.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
  std::string command;
  Payload payload = nlohmann::json::object();
  Responder responder;
  // The label of the window whose page made the call; empty for headless callers.
  std::string window;
};

}  // namespace brisko::ipc
