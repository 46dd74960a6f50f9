// A file cut at pauses into stretches that several decoders take at once,
// with their results put back in order: every result of a stretch comes after
// the last final of the stretch before it, on the file's timeline, as one
// decoder would have published them. Volatile results of a stretch that runs
// ahead of an earlier one are dropped (they would only come late); finals are
// held until their turn.
//
// One reader begins stretches and fills them; any number of decoders take
// them. Memory stays bounded: a stretch holds at most `capacity` buffers, and
// a new stretch begins only when no stretch is waiting for a decoder. All
// operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/speech/speech.h"

namespace listener {

class Stretches {
 public:
  using Publish = std::function<void(TranscriberResult)>;

  // `publish` receives every result, in order, one call at a time.
  Stretches(Publish publish, size_t capacity);
  Stretches(const Stretches&) = delete;
  Stretches& operator=(const Stretches&) = delete;

  // The reader's side. `begin` ends the current stretch and starts the next
  // at `origin` (in samples of the file's timeline); it waits while the stretch
  // begun before it has no decoder. Returns how many stretches there are now.
  size_t begin(int64_t origin);
  // Adds audio to the current stretch, waiting for room; false once cancelled.
  bool yield(AnalyzerInput input);
  // The current stretch has all its audio; the next, if any, comes with `begin`.
  void close();
  // No stretch follows the current one.
  void finish();
  // Drops all audio not yet decoded and every result still to come.
  void cancel();

  // A decoder's side.
  struct Stretch {
    size_t index = 0;
    int64_t origin = 0;
    std::shared_ptr<InputQueue> input;
  };
  // The next stretch no decoder has taken, waiting for it; none once the
  // last was taken or the run was cancelled.
  std::optional<Stretch> take();
  // A result of `stretch`, on the file's timeline.
  void publish(const Stretch& stretch, TranscriberResult result);
  // Every result of `stretch` was published.
  void done(const Stretch& stretch);

 private:
  struct Held {
    std::vector<TranscriberResult> finals;  // waiting for the stretches before
    bool done = false;
  };
  // Publishes what the stretches after the one just done were holding, up to
  // the first that is not done. Called with mutex_ held.
  void advance();

  const Publish publish_;
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // State below is protected by mutex_.
  std::deque<Stretch> waiting_;    // begun, not taken
  std::shared_ptr<InputQueue> current_;
  std::vector<std::shared_ptr<InputQueue>> inputs_;  // of stretches not done, to cancel them
  std::deque<Held> held_;          // from the stretch now published, on
  size_t head_ = 0;                // the stretch whose results go out as they come
  size_t begun_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace listener
