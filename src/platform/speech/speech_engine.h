// The seam between the analyzer, which owns threads, files, timelines and
// the order of results, and a speech engine, which only turns an utterance's
// samples into words.
//
// A SpeechEngine is a loaded model, shared read-only by every thread; each
// thread that decodes makes a Recognizer of its own. A voice-activity
// detector cuts a stream into utterances no longer than the engine takes.
// Nothing here is synchronised beyond that: an engine may be used from any
// thread at once, a recognizer or a detector from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace listener {

// Words heard in an utterance, placed on its own timeline.
struct RecognizedText {
  std::string text;
  int64_t start = 0;  // samples from the utterance's first sample
  int64_t end = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // The words of one utterance (mono samples at the engine's rate, in
  // [-1, 1]), in order; none for silence or noise. Once `abandoned` (when
  // given) is set, from any thread, it gives up soon and returns none.
  virtual std::vector<RecognizedText> recognize(std::span<const float> samples,
                                                const std::atomic<bool>* abandoned = nullptr) = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual int sampleRate() const = 0;
  // The longest utterance a recognizer takes at once, in samples.
  virtual int64_t longestUtterance() const = 0;
  // What one more recognizer costs in memory, for sizing the threads.
  virtual int64_t recognizerMemory() const = 0;
  // `spareCore`: the caller has a core to spare while this one decodes,
  // which it may use for its words to come sooner.
  virtual Result<std::unique_ptr<Recognizer>> makeRecognizer(bool spareCore = false) const = 0;
  // A quicker recognizer for the words of an utterance still being heard:
  // they are shown while it goes on, then replaced by its final words.
  virtual Result<std::unique_ptr<Recognizer>> makePartialRecognizer() const = 0;
};

// What a stream is cut into utterances for: a file, read ahead of its
// decoding, or live audio, whose listener waits for each utterance's end.
enum class Listening { kFile, kLive };

// Cuts a stream into utterances: stretches of speech with a little of the
// quiet around them, each at most as long as the engine takes. Long speech
// is cut at its quietest moment.
class VoiceActivityDetector {
 public:
  struct Utterance {
    int64_t start = 0;  // samples on the stream's timeline
    int64_t end = 0;
    int64_t onset = 0;  // where its speech was heard to begin, after the quiet kept before it
  };
  virtual ~VoiceActivityDetector() = default;
  // Looks at the next samples; appends the utterances that are now closed.
  virtual void process(std::span<const float> samples, std::vector<Utterance>& closed) = 0;
  // The stream ended: appends the utterance still open, if any.
  virtual void finish(std::vector<Utterance>& closed) = 0;
  // The first sample an utterance not yet closed may still start at: the
  // caller keeps the samples from here on.
  virtual int64_t keepFrom() const = 0;
  // The utterance being heard now, if one is open, with the end it would
  // have were it closed now: before the last sample seen once its speech
  // has been quiet for a while.
  virtual std::optional<Utterance> open() const = 0;
};

}  // namespace listener
