// The speech service on Whisper models: the catalogue's model for the
// locale, found in the system's data folders or the user's store and
// downloaded when missing, decoded by EngineAnalyzer.
#pragma once

#include "platform/speech/catalogue_service.h"
#include "platform/speech/speech_engine.h"

namespace listener {

// How the neural recognizer's utterances are cut, from a file or live.
std::unique_ptr<VoiceActivityDetector> makeWhisperDetector(const SpeechEngine& engine, Listening listening);

class WhisperService : public CatalogueService {
 public:
  WhisperService() : CatalogueService(Engine::kWhisper) {}

  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override;
};

}  // namespace listener
