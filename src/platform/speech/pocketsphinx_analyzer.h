// The speech analyzer on PocketSphinx.
//
// Creating the analyzer starts its worker thread, which loads the model at
// once (so loading overlaps whatever the caller does next) and then decodes
// its input in order: the live queue given to `start`, or the file that
// `analyzeSequence` reads. A file is cut at pauses into stretches (Stretches)
// that more decoders, on threads of their own, take as well when the file is
// long enough and the machine has the cores and memory for them; the results
// come out as one decoder's would. Results go to the transcriber's sequence,
// which ends after one of the three finishing operations.
//
// Public operations may be called from any thread; they are meant to be
// called in the order of a run (start or analyzeSequence, then one finish).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/speech/model_store.h"
#include "platform/speech/pocketsphinx_decoder.h"
#include "platform/speech/speech.h"
#include "platform/speech/speech_segmenter.h"
#include "platform/speech/stretches.h"

namespace listener {

class PocketSphinxAnalyzer : public SpeechAnalyzer {
 public:
  static const AudioFormat kFormat;  // 16 kHz mono 16-bit: what the model was trained on

  // `model` is the installed model's folder, none when it is missing (the
  // analyzer then fails to start, with a description). The model is loaded
  // for the `expected` purpose; the other one costs a second search.
  PocketSphinxAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber, std::optional<std::string> model,
                       PocketSphinxDecoder::Purpose expected = PocketSphinxDecoder::Purpose::kLive);
  ~PocketSphinxAnalyzer() override;

  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  Status start(std::shared_ptr<InputQueue> input) override;
  Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) override;
  Status finalizeAndFinish(MediaTime through) override;
  void cancelAndFinishNow() override;
  Status finalizeAndFinishThroughEndOfInput() override;

 private:
  enum class Stage { kLoading, kLoaded, kLoadFailed, kDecoding, kDone };

  void work(std::optional<std::string> model, PocketSphinxDecoder::Purpose expected);
  // Sets `decoder` up for this analysis.
  void prepare(PocketSphinxDecoder& decoder, PocketSphinxDecoder::Purpose purpose);
  // Decodes stretches of a file until there are none left.
  void decodeStretches(PocketSphinxDecoder& decoder, Stretches& stretches, bool fresh);
  // A further decoder's thread: loads its own model, then takes stretches.
  void help(std::string model, std::shared_ptr<Stretches> stretches, bool narrowBand);
  // Reads, converts and cuts all of `file` into stretches; returns the frames read.
  Result<int64_t> feed(AudioFile& file, Stretches& stretches);
  // Starts `count` further decoders on a file's stretches.
  void startHelpers(size_t count);
  // Waits for the model, then hands the live `input` or the file's `stretches`
  // (`narrowBand` when its sound came through an 8 kHz channel) to the worker.
  Status attach(std::shared_ptr<InputQueue> input, std::shared_ptr<Stretches> stretches, bool narrowBand = false);
  // Waits until every decoder has decoded all of its input and ends the results.
  void finishResults();

  const std::shared_ptr<SpeechTranscriber> transcriber_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // State below is protected by mutex_.
  Stage stage_ = Stage::kLoading;
  Error loadError_;
  std::optional<std::string> model_;
  std::unique_ptr<SpeechSegmenter> detector_;  // for cutting a file, made with a model loaded for files
  int frameShift_ = 160;
  std::shared_ptr<InputQueue> input_;          // live
  std::shared_ptr<Stretches> stretches_;       // a file
  bool narrowBand_ = false;                    // the file was sampled at 8 kHz or less
  std::vector<std::thread> helpers_;           // a file's further decoders
  bool cancelled_ = false;
  bool finished_ = false;  // the results have ended

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace listener
