// Live audio through a SpeechEngine, on three threads of its own:
//  - the reader takes the input queue's buffers as they come, never waiting
//    for a decoder, and cuts them into utterances with a voice-activity
//    detector;
//  - the finisher decodes each closed utterance whole, exactly as a file's
//    utterance is decoded, and publishes its finals in order. Once the open
//    utterance has been quiet long enough that closing it would not change
//    its audio, it starts on that audio at once: should the quiet last until
//    the utterance closes, its finals are then ready;
//  - the drafter, while an utterance is open, decodes what has been heard of
//    it every `partialStep` with a quicker recognizer and publishes the text
//    as a partial when it changed. One pass at a time: when the machine is
//    behind, steps are skipped, never audio; and no draft is made while an
//    earlier utterance still waits for its finals, since its partial could
//    only come after them.
// Every partial of an utterance comes after the finals of the one before and
// before its own. Results are on the timeline of all audio given.
//
// Public operations may be called from any thread; finish or cancel once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech/speech.h"
#include "platform/speech/speech_engine.h"

namespace listener {

// Keeps a partial's text from flickering: words on which two passes in a row
// agree, from the start, stay as they were shown until the final.
class SteadyText {
 public:
  // The text to show after a pass that heard `text`; the same as before
  // when nothing changed.
  std::string next(const std::string& text);

 private:
  std::vector<std::string> shown_;
  size_t fixed_ = 0;  // words of `shown_` that stay
};

// Words published of an utterance that begins at `origin` on the stream and
// whose speech was heard to begin at `onset`: nothing is said before the
// onset, in the quiet kept before it (a timestamp there is the model's
// rounding).
TranscriberResult placedResult(RecognizedText words, int64_t origin, int64_t onset, int sampleRate, bool isFinal);

class LiveTranscription {
 public:
  struct Settings {
    double partialStep = 0.5;   // seconds of audio between two partial passes
    double firstPartial = 0.5;  // seconds of speech before the first
  };
  using Publish = std::function<void(TranscriberResult)>;

  // Starts the threads; `drafts` may be none, for no partials. Fails when a
  // thread can't be started.
  static Result<std::unique_ptr<LiveTranscription>> start(
      std::shared_ptr<const SpeechEngine> engine, std::unique_ptr<VoiceActivityDetector> detector,
      std::unique_ptr<Recognizer> finals, std::unique_ptr<Recognizer> drafts, std::shared_ptr<InputQueue> input,
      Publish publish, Settings settings);

  ~LiveTranscription();  // cancels, unless finished

  // Once the input has ended: returns when every utterance heard has its finals.
  void finish();
  // Stops at once; what is not published yet is dropped.
  void cancel();

  LiveTranscription(std::shared_ptr<const SpeechEngine> engine, std::unique_ptr<VoiceActivityDetector> detector,
                    std::unique_ptr<Recognizer> finals, std::unique_ptr<Recognizer> drafts,
                    std::shared_ptr<InputQueue> input, Publish publish, Settings settings);

 private:
  // A closed utterance waiting for its finals.
  struct Closed {
    VoiceActivityDetector::Utterance utterance;
    std::vector<float> samples;
  };

  void read();
  void finishUtterances();
  void draft();
  void join();
  // Hands the closed utterances to the finisher. Under mutex_.
  void queueClosed(std::vector<VoiceActivityDetector::Utterance>& closed);
  // Abandons the decodes under way whose words are no longer wanted. Under mutex_.
  void abandonStale();

  const std::shared_ptr<const SpeechEngine> engine_;
  const std::unique_ptr<VoiceActivityDetector> detector_;  // the reader's
  const std::unique_ptr<Recognizer> finals_;               // the finisher's
  const std::unique_ptr<Recognizer> drafts_;               // the drafter's
  const std::shared_ptr<InputQueue> input_;
  const Publish publish_;
  const int64_t partialStep_;
  const int64_t firstPartial_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // State below is protected by mutex_; `publish_` is called under it too.
  std::vector<float> audio_;  // the stream from `audioFrom_` on
  int64_t audioFrom_ = 0;
  std::deque<Closed> closed_;  // for the finisher, in order
  bool finishing_ = false;     // the finisher is decoding one taken from `closed_`
  int64_t closedCount_ = 0;    // utterances closed; the open one is the next
  int64_t finalized_ = 0;      // utterances whose finals are published
  std::optional<VoiceActivityDetector::Utterance> open_;
  // The finisher's decode of the open utterance as it would close, ahead of its close.
  struct Ahead {
    int64_t index = -1;  // of the utterance
    VoiceActivityDetector::Utterance utterance;
    std::vector<RecognizedText> words;
  };
  std::optional<Ahead> ahead_;  // the finisher's own
  // The utterance decoded ahead now, while it is; the reader abandons that
  // decode once the utterance goes on or closes otherwise.
  std::optional<Ahead> aheadUnderWay_;
  std::atomic<bool> abandonAhead_{false};
  // Likewise the utterance drafted now: its partial is not wanted once it closed.
  std::optional<int64_t> draftUnderWay_;
  std::atomic<bool> abandonDraft_{false};
  bool inputEnded_ = false;
  bool cancelled_ = false;

  std::thread reader_;
  std::thread finisher_;
  std::thread drafter_;
};

}  // namespace listener
