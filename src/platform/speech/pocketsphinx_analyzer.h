// The speech analyzer on PocketSphinx.
//
// Creating the analyzer starts its worker thread, which loads the model at
// once (so loading overlaps whatever the caller does next) and then decodes
// one input in order: the live queue given to `start`, or the buffers that
// `analyzeSequence` reads from a file. Both go through the same queue type
// and the same decoding loop. Results go to the transcriber's sequence, which
// ends after one of the three finishing operations.
//
// Public operations may be called from any thread; they are meant to be
// called in the order of a run (start or analyzeSequence, then one finish).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/speech/model_store.h"
#include "platform/speech/pocketsphinx_decoder.h"
#include "platform/speech/speech.h"

namespace listener {

class PocketSphinxAnalyzer : public SpeechAnalyzer {
 public:
  static const AudioFormat kFormat;  // 16 kHz mono 16-bit: what the model was trained on

  // `model` is the installed model's folder, none when it is missing (the
  // analyzer then fails to start, with a description).
  PocketSphinxAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber, std::optional<std::string> model);
  ~PocketSphinxAnalyzer() override;

  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  Status start(std::shared_ptr<InputQueue> input) override;
  Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) override;
  Status finalizeAndFinish(MediaTime through) override;
  void cancelAndFinishNow() override;
  Status finalizeAndFinishThroughEndOfInput() override;

 private:
  enum class Stage { kLoading, kLoaded, kLoadFailed, kDecoding, kDone };

  void work(std::optional<std::string> model);
  // Reads, converts and queues all of `file`; returns the frames read.
  Result<int64_t> feed(AudioFile& file, InputQueue& input);
  // Waits for the model, then hands `input` to the worker.
  Status attach(std::shared_ptr<InputQueue> input, PocketSphinxDecoder::Purpose purpose);
  // Waits until the worker has decoded all of its input and ends the results.
  void finishResults();

  const std::shared_ptr<SpeechTranscriber> transcriber_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // State below is protected by mutex_.
  Stage stage_ = Stage::kLoading;
  Error loadError_;
  std::shared_ptr<InputQueue> input_;
  PocketSphinxDecoder::Purpose purpose_ = PocketSphinxDecoder::Purpose::kLive;
  bool cancelled_ = false;
  bool finished_ = false;  // the results have ended

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace listener
