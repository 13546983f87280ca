// A bounded multi-producer, multi-consumer channel. Frames and audio buffers cross threads
// through it. A full channel is visible to the sender (try_send answers Full), so no producer
// blocks silently on a real-time path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace brisko {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Empty, Closed, TimedOut };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool is_full() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= capacity_;
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Never blocks. On Full or Closed the value is left in `value`.
  SendStatus try_send(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendStatus::Closed;
      if (items_.size() >= capacity_) return SendStatus::Full;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) { return try_send(value); }

  // Blocks while the channel is full, until there is room or the channel closes.
  SendStatus send(T value) {
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return SendStatus::Closed;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return SendStatus::Sent;
  }

  // Blocks up to `timeout` for room.
  template <class Rep, class Period>
  SendStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) {
    {
      std::unique_lock lock(mutex_);
      if (!not_full_.wait_for(lock, timeout,
                              [&] { return closed_ || items_.size() < capacity_; })) {
        return SendStatus::Full;
      }
      if (closed_) return SendStatus::Closed;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return SendStatus::Sent;
  }

  // Never blocks. Items sent before close are still delivered; Closed comes after the last one.
  RecvStatus try_recv(T& out) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
      out = std::move(items_.front());
      items_.pop_front();
    }
    not_full_.notify_one();
    return RecvStatus::Received;
  }

  // Blocks until an item arrives or the channel is closed and drained.
  std::optional<T> recv() {
    std::optional<T> out;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    {
      std::unique_lock lock(mutex_);
      if (!not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); })) {
        return RecvStatus::TimedOut;
      }
      if (items_.empty()) return RecvStatus::Closed;
      out = std::move(items_.front());
      items_.pop_front();
    }
    not_full_.notify_one();
    return RecvStatus::Received;
  }

  // Wakes every waiter; later sends fail with Closed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  // Guards items_ and closed_; the two conditions wait on it. Never held while a caller's code
  // runs.
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace brisko
