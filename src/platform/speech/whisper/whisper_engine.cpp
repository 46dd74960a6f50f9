#include "platform/speech/whisper/whisper_engine.h"

#include <algorithm>
#include <new>

#include "platform/speech/worker_count.h"

namespace listener::whisper {
namespace {

// What OpenBLAS reserves for a thread's products, with room to spare.
constexpr int64_t kBlasWorkspace = int64_t{256} << 20;

class WhisperRecognizer : public Recognizer {
 public:
  WhisperRecognizer(std::shared_ptr<const Model> model, DecodingOptions options)
      : decoder_(std::move(model), std::move(options)) {}

  std::vector<RecognizedText> recognize(std::span<const float> samples, const std::atomic<bool>* abandoned) override {
    // Each utterance is heard on its own, whichever thread had the one before.
    decoder_.resetContext();
    std::vector<RecognizedText> words;
    for (auto& segment : decoder_.transcribe(samples, abandoned)) {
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
  // A beam of 5, as the reference transcriber's command line decodes: on
  // the tuning half 8 % fewer errors than greedy for 17 % more CPU.
  options.beamSize = 5;
  return options;
}

DecodingOptions partialDecoding() {
  // One greedy pass at temperature 0, never a fallback: a partial is shown
  // for a moment, and the next pass or the final soon replaces it.
  DecodingOptions options = fileDecoding();
  options.beamSize = 1;
  options.temperatures = {0.0f};
  options.bestOf = 1;
  return options;
}

Result<std::shared_ptr<const WhisperEngine>> WhisperEngine::load(const std::string& folder, DecodingOptions options) {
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

Result<std::unique_ptr<Recognizer>> WhisperEngine::makeRecognizer(bool spareCore) const {
  DecodingOptions options = options_;
  options.shareProjection = spareCore;
  return make(options);
}

Result<std::unique_ptr<Recognizer>> WhisperEngine::makePartialRecognizer() const {
  return make(partialDecoding());
}

Result<std::unique_ptr<Recognizer>> WhisperEngine::make(const DecodingOptions& options) const {
  // Under a cap on the address space, the room a recognizer needs, and the
  // workspace OpenBLAS maps on a thread's first product (it waits for that
  // map forever when it fails, rather than failing).
  if (const auto room = addressSpaceRoom(); room && *room < recognizerMemory() + kBlasWorkspace) {
    return Error{"There is not enough memory for the speech model."};
  }
  try {
    return std::unique_ptr<Recognizer>(std::make_unique<WhisperRecognizer>(model_, options));
  } catch (const std::bad_alloc&) {
    return Error{"Out of memory."};
  }
}

}  // namespace listener::whisper
