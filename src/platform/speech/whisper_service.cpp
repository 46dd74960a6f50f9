#include "platform/speech/whisper_service.h"

#include "platform/speech/energy_detector.h"
#include "platform/speech/engine_analyzer.h"
#include "platform/speech/whisper/whisper_engine.h"

namespace listener {

std::unique_ptr<SpeechAnalyzer> WhisperService::makeAnalyzer(const Modules& modules) {
  std::shared_ptr<SpeechTranscriber> transcriber = modules.empty() ? nullptr : modules.front();
  auto load = [model = installedModel(modules)]() -> Result<std::shared_ptr<const SpeechEngine>> {
    if (!model) return Error{"The speech model is not installed."};
    auto engine = whisper::WhisperEngine::load(*model, whisper::fileDecoding());
    if (!engine.ok()) return engine.error();
    return std::shared_ptr<const SpeechEngine>(std::move(engine.value()));
  };
  auto detector = [](const SpeechEngine& engine) -> std::unique_ptr<VoiceActivityDetector> {
    EnergyDetectorSettings settings;
    settings.sampleRate = engine.sampleRate();
    settings.longest = engine.longestUtterance();
    return std::make_unique<EnergyDetector>(settings);
  };
  return std::make_unique<EngineAnalyzer>(transcriber, load, detector);
}

}  // namespace listener
