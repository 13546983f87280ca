/*
 * Carries out the one-answer rule of Responder. answered_ is claimed by an atomic exchange before
 * anything is sent, and a move hands over both the callback and that claim. The destructor answers
 * for a responder that still holds its callback unclaimed.
 */
#include "foundation/ipc/invocation.h"

#include "foundation/log.h"

namespace brisko::ipc {
namespace {
constexpr std::string_view kTarget = "recorder_lib::ipc";
}

Responder::Responder(Responder&& other) noexcept
    : send_(std::move(other.send_)), answered_(other.answered_.exchange(true)) {
  // A moved-from function is valid but unspecified, so it is emptied explicitly.
  other.send_ = nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Responder dropped(std::move(*this));  // answers for the invocation this one held
    send_ = std::move(other.send_);
    other.send_ = nullptr;
    answered_.store(other.answered_.exchange(true));
  }
  return *this;
}

Responder::~Responder() {
  if (send_ && !answered_.exchange(true)) {
    log::error(kTarget, "a command ended without an answer");
    try {
      send_(Reply{false, "the command ended without an answer"});
    } catch (...) {
      // The page's side is gone; nothing is left to tell.
    }
  }
}

void Responder::reply(Reply reply) {
  if (answered_.exchange(true)) {
    log::error(kTarget, "resolver consumed: a second answer was dropped");
    return;
  }
  if (send_) {
    // Taken out first, so the callback and its captures are gone once the answer is sent.
    auto send = std::move(send_);
    send_ = nullptr;
    send(std::move(reply));
  }
}

void Responder::release() {
  answered_.store(true);
  send_ = nullptr;
}

}  // namespace brisko::ipc
