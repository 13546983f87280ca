// Sending and receiving ends of a bounded channel with the lifetimes the audio road relies on:
// the channel closes for its receiver when the last sender is dropped (after the queued items
// are taken), and every send fails once the receiver is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/channel.h"

namespace brisko::media {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : channel(capacity) {}
  Channel<T> channel;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->senders.fetch_add(1);
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (state_ && state_->senders.fetch_sub(1) == 1) state_->channel.close();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Waits while the channel is full. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    return state_ && state_->channel.send(std::move(value)) == SendStatus::Sent;
  }
  SendStatus try_send(T& value) {
    return state_ ? state_->channel.try_send(value) : SendStatus::Closed;
  }
  // Waits up to `timeout` for room; on Full or Closed the value stays in `value`.
  template <class Rep, class Period>
  SendStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) {
    return state_ ? state_->channel.send_for(value, timeout) : SendStatus::Closed;
  }
  bool is_closed() const { return !state_ || state_->channel.is_closed(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (state_) state_->channel.close();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Waits for an item; none once every sender is gone and the queue is empty.
  std::optional<T> recv() { return state_ ? state_->channel.recv() : std::nullopt; }
  RecvStatus try_recv(T& out) {
    return state_ ? state_->channel.try_recv(out) : RecvStatus::Closed;
  }
  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    return state_ ? state_->channel.recv_for(out, timeout) : RecvStatus::Closed;
  }
  std::size_t size() const { return state_ ? state_->channel.size() : 0; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brisko::media
