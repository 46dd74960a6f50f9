#include "platform/speech/whisper_service.h"

#include "platform/speech/energy_detector.h"
#include "platform/speech/engine_analyzer.h"
#include "platform/speech/whisper/whisper_engine.h"

namespace listener {
namespace {

constexpr double kLivePause = 0.5;  // seconds

}  // namespace

std::unique_ptr<VoiceActivityDetector> makeWhisperDetector(const SpeechEngine& engine, Listening listening) {
  EnergyDetectorSettings settings;
  settings.sampleRate = engine.sampleRate();
  settings.longest = engine.longestUtterance();
  // Live, an utterance ends at a shorter pause, for its final to come soon
  // after the speech: a file's reader can wait for a longer one.
  if (listening == Listening::kLive) settings.pauseSeconds = kLivePause;
  return std::make_unique<EnergyDetector>(settings);
}

std::unique_ptr<SpeechAnalyzer> WhisperService::makeAnalyzer(const Modules& modules) {
  std::shared_ptr<SpeechTranscriber> transcriber = modules.empty() ? nullptr : modules.front();
  auto load = [model = installedModel(modules)]() -> Result<std::shared_ptr<const SpeechEngine>> {
    if (!model) return Error{"The speech model is not installed."};
    auto engine = whisper::WhisperEngine::load(*model, whisper::fileDecoding());
    if (!engine.ok()) return engine.error();
    return std::shared_ptr<const SpeechEngine>(std::move(engine.value()));
  };
  return std::make_unique<EngineAnalyzer>(transcriber, load, makeWhisperDetector);
}

}  // namespace listener
