// A closable first-in, first-out channel between threads: producers `yield`,
// one consumer takes values with `next` until the channel has ended, either
// plainly or with an error, after every value offered before the end.
//
// Unbounded channels never make a producer wait and never drop a value while
// open. A bounded channel makes `yield` wait for room (for producers that may
// be held back, like a file reader). Every operation may be called from any
// thread at the same time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.h"

namespace listener {

struct End {};

template <class T>
class Channel {
 public:
  // What the consumer receives: a value, the end, or the error it failed with.
  using Item = std::variant<T, End, Error>;

  explicit Channel(std::optional<size_t> capacity = std::nullopt) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Offers one value. Returns false, discarding it, once the channel has ended.
  bool yield(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (capacity_) {
      room_.wait(lock, [&] { return ended_ || values_.size() < *capacity_; });
    }
    if (ended_) return false;
    values_.push_back(std::move(value));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Ends the channel; the consumer still receives what was offered before,
  // then the end, or `error` when one is given. Only the first end counts.
  void finish() { close(std::nullopt); }
  void finish(Error error) { close(std::move(error)); }

  // Drops what is queued and ends the channel at once: the consumer's next
  // call sees the end.
  void cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    values_.clear();
    if (!ended_) ended_ = true;
    lock.unlock();
    ready_.notify_all();
    room_.notify_all();
  }

  // Waits while the channel is open and empty.
  Item next() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return ended_ || !values_.empty(); });
    if (!values_.empty()) {
      T value = std::move(values_.front());
      values_.pop_front();
      lock.unlock();
      room_.notify_one();
      return value;
    }
    if (error_) return *error_;
    return End{};
  }

 private:
  void close(std::optional<Error> error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    error_ = std::move(error);
    lock.unlock();
    ready_.notify_all();
    room_.notify_all();
  }

  const std::optional<size_t> capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a value or the end is there
  std::condition_variable room_;   // a bounded channel has room, or ended
  // State below is protected by mutex_.
  std::deque<T> values_;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace listener
