#include "platform/speech/whisper/whisper_engine.h"

#include <cblas.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace listener::whisper {
namespace {

class WhisperRecognizer : public Recognizer {
 public:
  WhisperRecognizer(std::shared_ptr<const Model> model, DecodingOptions options)
      : decoder_(std::move(model), std::move(options)) {
    if (std::getenv("LISTEN_BENCH_WINDOWS") != nullptr) {
      decoder_.onWindow = [](const WindowDecode& d, const std::string& text) {
        std::fprintf(stderr, "window t=%.1f nospeech=%.3f avglogprob=%.3f cr=%.2f %s\n", d.temperature,
                     d.noSpeechProb, d.avgLogProb, d.compressionRatio, text.c_str());
      };
    }
  }

  std::vector<RecognizedText> recognize(std::span<const float> samples) override {
    // Each utterance is heard on its own, whichever thread had the one before.
    decoder_.resetContext();
    std::vector<RecognizedText> words;
    for (auto& segment : decoder_.transcribe(samples)) {
      words.push_back({std::move(segment.text), segment.start, segment.end});
    }
    return words;
  }

 private:
  Decoder decoder_;
};

}  // namespace

DecodingOptions fileDecoding() {
  DecodingOptions options;
  options.beamSize = 1;
  return options;
}

Result<std::shared_ptr<const WhisperEngine>> WhisperEngine::load(const std::string& folder, DecodingOptions options) {
  // Every decoding thread runs its own products: the library's own threads
  // would only compete with them.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
  auto network = WhisperModel::load(folder);
  if (!network.ok()) return network.error();
  auto vocabulary = Vocabulary::load(folder);
  if (!vocabulary.ok()) return vocabulary.error();
  if (vocabulary.value().size() != network.value()->dimensions().vocabulary) {
    return Error{"The speech model's vocabulary does not fit its network."};
  }
  auto settings = readModelSettings(folder, vocabulary.value());
  if (!settings.ok()) return settings.error();
  auto model = std::make_shared<Model>(Model{std::move(network.value()),
                                             std::make_shared<const Vocabulary>(std::move(vocabulary.value())),
                                             std::move(settings.value())});
  return std::shared_ptr<const WhisperEngine>(std::make_shared<WhisperEngine>(std::move(model), std::move(options)));
}

int64_t WhisperEngine::recognizerMemory() const {
  // Its network's buffers, the decoder states of its searches, a window's
  // spectrogram: about 60 MB for the smallest models, with room to spare.
  const auto& d = model_->network->dimensions();
  const int64_t states = int64_t{std::max({1, options_.beamSize, options_.bestOf})} * d.decoderLayers * 2 *
                         d.textContext * d.state * 4;
  const int64_t encoder = int64_t{d.audioContext} * d.state * 4 * 8 + int64_t{d.audioContext} * d.audioContext * 4;
  return states + encoder + (int64_t{32} << 20);
}

Result<std::unique_ptr<Recognizer>> WhisperEngine::makeRecognizer() const {
  try {
    return std::unique_ptr<Recognizer>(std::make_unique<WhisperRecognizer>(model_, options_));
  } catch (const std::bad_alloc&) {
    return Error{"Out of memory."};
  }
}

}  // namespace listener::whisper
