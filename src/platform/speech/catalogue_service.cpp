#include "platform/speech/catalogue_service.h"

#include "platform/speech/locale.h"

namespace listener {
namespace {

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

const ModelEntry* CatalogueService::entryFor(const Locale& locale) const {
  const auto id = languageAndRegion(locale);
  return id ? catalogueEntry(*id, engine_) : nullptr;
}

std::optional<std::string> CatalogueService::installedModel(const Modules& modules) const {
  const ModelEntry* entry = modules.empty() ? nullptr : entryFor(modules.front()->locale());
  return entry ? findInstalledModel(*entry) : std::nullopt;
}

bool CatalogueService::isAvailable() {
  // The recognizers are part of this program and run on any CPU.
  return true;
}

std::optional<Locale> CatalogueService::supportedLocale(const Locale& locale) {
  const ModelEntry* entry = entryFor(locale);
  if (entry == nullptr) return std::nullopt;
  std::string id(entry->localeId);
  id[id.find('-')] = '_';
  return Locale{id};
}

Result<std::unique_ptr<AssetInstallationRequest>> CatalogueService::assetInstallationRequest(
    const Modules& modules) {
  for (const auto& module : modules) {
    const ModelEntry* entry = entryFor(module->locale());
    if (entry == nullptr) return Error{"No speech model for " + module->locale().identifier + "."};
    auto store = userModelStore();
    // Whichever model this run uses, an earlier one's abandoned download
    // goes.
    if (store.ok()) removeAbandonedInstalls(store.value());
    if (findInstalledModel(*entry)) continue;
    if (!store.ok()) return store.error();
    return std::unique_ptr<AssetInstallationRequest>(new ModelInstallation(*entry, store.value()));
  }
  return std::unique_ptr<AssetInstallationRequest>();
}

}  // namespace listener
