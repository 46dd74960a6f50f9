// The stop watcher: a thread that reads its input (standard input) and drops
// what it reads, until end of file, then signals the StopSignal once. A read error
// ends it the same way: a host whose pipe broke is gone. A non-blocking
// descriptor with nothing to read is waited on, not taken for an end.
#pragma once

#include <future>
#include <memory>
#include <mutex>

namespace listener {

// A one-shot wake-up, waited for once: the first signal counts, later ones
// (the input's end after a stop request, say) change nothing; a signal given
// before the wait is kept. Any thread.
class StopSignal {
 public:
  void signal() {
    std::call_once(signalled_, [this] { promise_.set_value(); });
  }
  void wait() { future_.wait(); }

 private:
  std::once_flag signalled_;
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

// Starts the watcher of descriptor `input` on a thread of its own and returns
// at once. The thread is never stopped: it ends when the process does, or
// after signalling. `input` stays open for as long as the thread runs.
void startStopWatcher(int input, std::shared_ptr<StopSignal> signal);

}  // namespace listener
