// The stop watcher: a thread that reads its input (standard input) and drops
// what it reads, until end of file, then signals the StopSignal once. A read error
// ends it the same way: a host whose pipe broke is gone. A non-blocking
// descriptor with nothing to read is waited on, not taken for an end.
#pragma once

#include <future>
#include <memory>

namespace listener {

// A one-shot wake-up: signalled once, waited for once; a signal given before
// the wait is kept.
class StopSignal {
 public:
  void signal() { promise_.set_value(); }
  void wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

// Starts the watcher of descriptor `input` on a thread of its own and returns
// at once. The thread is never stopped: it ends when the process does, or
// after signalling. `input` stays open for as long as the thread runs.
void startStopWatcher(int input, std::shared_ptr<StopSignal> signal);

}  // namespace listener
