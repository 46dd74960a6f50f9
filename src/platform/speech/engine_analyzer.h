// A speech analyzer for any SpeechEngine: it owns the threads, reads and
// converts a file, cuts it into utterances with a voice-activity detector,
// hands the utterances to one recognizer per core it may use (as many as
// memory holds), and publishes their words in order, on the file's timeline.
// Live audio goes through a LiveTranscription: partials while an utterance is
// heard, then its finals, decoded as a file's would be.
//
// Creating the analyzer starts its worker thread, which loads the engine at
// once, so that loading overlaps whatever the caller does next. The file is
// read as it is decoded, never held whole: at most one utterance per
// recognizer and one more wait in memory. Results go to the transcriber's
// sequence, which ends after one of the three finishing operations.
//
// Public operations may be called from any thread; they are meant to be
// called in the order of a run (analyzeSequence, then one finish).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/speech/live_transcription.h"
#include "platform/speech/speech.h"
#include "platform/speech/speech_engine.h"
#include "platform/speech/stretches.h"

namespace listener {

class EngineAnalyzer : public SpeechAnalyzer {
 public:
  using LoadEngine = std::function<Result<std::shared_ptr<const SpeechEngine>>()>;
  using MakeDetector = std::function<std::unique_ptr<VoiceActivityDetector>(const SpeechEngine&, Listening)>;

  EngineAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber, LoadEngine load, MakeDetector detector);
  ~EngineAnalyzer() override;

  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  Status start(std::shared_ptr<InputQueue> input) override;
  Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) override;
  Status finalizeAndFinish(MediaTime through) override;
  void cancelAndFinishNow() override;
  Status finalizeAndFinishThroughEndOfInput() override;

 private:
  enum class Stage { kLoading, kLoaded, kLoadFailed, kDecoding, kDone };

  void load(LoadEngine load);
  // Reads, converts and cuts all of `file`; returns the frames read.
  Result<int64_t> feed(AudioFile& file, Stretches& stretches);
  // A recognizer's thread: takes utterances until there are none left. The
  // first one is handed its recognizer; the others make their own.
  void recognize(std::shared_ptr<Stretches> stretches, std::unique_ptr<Recognizer> made);
  void startRecognizers(size_t count, std::unique_ptr<Recognizer> first = nullptr);
  // Waits for every recognizer to finish, then ends the results.
  void finishResults();

  const std::shared_ptr<SpeechTranscriber> transcriber_;
  const MakeDetector makeDetector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // State below is protected by mutex_.
  Stage stage_ = Stage::kLoading;
  Error loadError_;
  std::shared_ptr<const SpeechEngine> engine_;
  std::shared_ptr<Stretches> stretches_;
  std::unique_ptr<LiveTranscription> live_;
  std::vector<std::thread> recognizers_;
  std::map<int64_t, int64_t> onsets_;  // where the speech of the utterance that starts at a sample begins
  size_t wanted_ = 1;  // recognizers the machine has room for
  bool cancelled_ = false;
  bool finished_ = false;  // the results have ended

  std::thread loader_;  // last: starts once everything above exists
};

}  // namespace listener
