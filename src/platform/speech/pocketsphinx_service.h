// The speech service on PocketSphinx: US English, with the model found in the
// system's data folders or the user's store, and downloaded when missing.
#pragma once

#include "platform/speech/model_store.h"
#include "platform/speech/pocketsphinx_decoder.h"
#include "platform/speech/speech.h"

namespace listener {

class PocketSphinxService : public SpeechService {
 public:
  // Its analyzers load their model for the `expected` purpose.
  explicit PocketSphinxService(PocketSphinxDecoder::Purpose expected = PocketSphinxDecoder::Purpose::kLive)
      : expected_(expected) {}

  bool isAvailable() override;
  std::optional<Locale> supportedLocale(const Locale& locale) override;
  Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override;

 private:
  const PocketSphinxDecoder::Purpose expected_;
};

}  // namespace listener
