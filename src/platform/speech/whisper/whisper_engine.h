// The speech engine on a Whisper model: the model, its vocabulary and its
// decoding settings loaded once and shared; a recognizer per thread decodes
// one utterance at a time. The engine may be used from any thread; each
// recognizer from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/speech/speech_engine.h"
#include "platform/speech/whisper/decoding.h"

namespace listener::whisper {

// How files are decoded, and every utterance's final words live; every
// setting of the engine is here.
DecodingOptions fileDecoding();
// How the words of an utterance still being heard are decoded.
DecodingOptions partialDecoding();

class WhisperEngine : public SpeechEngine {
 public:
  // Loads the model in `folder` (model.bin, config.json and the vocabulary);
  // fails with a readable description when a file is missing or damaged.
  static Result<std::shared_ptr<const WhisperEngine>> load(const std::string& folder, DecodingOptions options);

  int sampleRate() const override { return kSampleRate; }
  int64_t longestUtterance() const override { return kWindowSamples; }
  int64_t recognizerMemory() const override;
  Result<std::unique_ptr<Recognizer>> makeRecognizer(bool spareCore = false) const override;
  Result<std::unique_ptr<Recognizer>> makePartialRecognizer() const override;

  WhisperEngine(std::shared_ptr<const Model> model, DecodingOptions options)
      : model_(std::move(model)), options_(std::move(options)) {}

 private:
  Result<std::unique_ptr<Recognizer>> make(const DecodingOptions& options) const;

  const std::shared_ptr<const Model> model_;
  const DecodingOptions options_;
};

}  // namespace listener::whisper
