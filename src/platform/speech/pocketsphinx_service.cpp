#include "platform/speech/pocketsphinx_service.h"

#include "platform/speech/pocketsphinx_analyzer.h"

namespace listener {

std::unique_ptr<SpeechAnalyzer> PocketSphinxService::makeAnalyzer(const Modules& modules) {
  // One transcriber drives one decoder.
  std::shared_ptr<SpeechTranscriber> transcriber = modules.empty() ? nullptr : modules.front();
  return std::make_unique<PocketSphinxAnalyzer>(transcriber, installedModel(modules), expected_);
}

}  // namespace listener
