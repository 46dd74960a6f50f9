// What every speech service on a built-in model catalogue answers the same
// way: availability, supported locales, and installing a missing model into
// the user's store. Each engine's service adds its analyzers. Any thread.
#pragma once

#include "platform/speech/model_store.h"
#include "platform/speech/speech.h"

namespace listener {

class CatalogueService : public SpeechService {
 public:
  explicit CatalogueService(Engine engine) : engine_(engine) {}

  bool isAvailable() override;
  std::optional<Locale> supportedLocale(const Locale& locale) override;
  Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;

 protected:
  // The catalogue's model for `locale`, or none.
  const ModelEntry* entryFor(const Locale& locale) const;
  // The installed model's folder for the first module's locale, or none.
  std::optional<std::string> installedModel(const Modules& modules) const;

 private:
  const Engine engine_;
};

}  // namespace listener
