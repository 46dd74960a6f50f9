#include "platform/speech/pocketsphinx_service.h"

#include "platform/speech/locale.h"
#include "platform/speech/pocketsphinx_analyzer.h"

namespace listener {
namespace {

const ModelEntry* entryFor(const Locale& locale) {
  const auto id = languageAndRegion(locale);
  return id ? catalogueEntry(*id) : nullptr;
}

class ModelInstallation : public AssetInstallationRequest {
 public:
  ModelInstallation(const ModelEntry& entry, std::string store) : entry_(entry), store_(std::move(store)) {}

  // From the catalogue's address.
  Status downloadAndInstall() override { return installModel(entry_, store_); }

 private:
  const ModelEntry& entry_;
  const std::string store_;
};

}  // namespace

bool PocketSphinxService::isAvailable() {
  // The recognizer is part of this program and runs on any CPU.
  return true;
}

std::optional<Locale> PocketSphinxService::supportedLocale(const Locale& locale) {
  const ModelEntry* entry = entryFor(locale);
  if (entry == nullptr) return std::nullopt;
  std::string id(entry->localeId);
  id[id.find('-')] = '_';
  return Locale{id};
}

Result<std::unique_ptr<AssetInstallationRequest>> PocketSphinxService::assetInstallationRequest(
    const Modules& modules) {
  for (const auto& module : modules) {
    const ModelEntry* entry = entryFor(module->locale());
    if (entry == nullptr) return Error{"No speech model for " + module->locale().identifier + "."};
    if (findInstalledModel(*entry)) continue;
    auto store = userModelStore();
    if (!store.ok()) return store.error();
    return std::unique_ptr<AssetInstallationRequest>(
        new ModelInstallation(*entry, store.value()));
  }
  return std::unique_ptr<AssetInstallationRequest>();
}

std::unique_ptr<SpeechAnalyzer> PocketSphinxService::makeAnalyzer(const Modules& modules) {
  // One transcriber drives one decoder.
  std::shared_ptr<SpeechTranscriber> transcriber = modules.empty() ? nullptr : modules.front();
  const ModelEntry* entry = transcriber ? entryFor(transcriber->locale()) : nullptr;
  std::optional<std::string> model = entry ? findInstalledModel(*entry) : std::nullopt;
  return std::make_unique<PocketSphinxAnalyzer>(transcriber, model, expected_);
}

}  // namespace listener
