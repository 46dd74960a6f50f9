// The speech service on PocketSphinx: US English, with the model found in the
// system's data folders or the user's store, and downloaded when missing.
#pragma once

#include "platform/speech/catalogue_service.h"
#include "platform/speech/pocketsphinx_decoder.h"

namespace listener {

class PocketSphinxService : public CatalogueService {
 public:
  // Its analyzers load their model for the `expected` purpose.
  explicit PocketSphinxService(PocketSphinxDecoder::Purpose expected = PocketSphinxDecoder::Purpose::kLive)
      : CatalogueService(Engine::kPocketSphinx), expected_(expected) {}

  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override;

 private:
  const PocketSphinxDecoder::Purpose expected_;
};

}  // namespace listener
