// Speech models: the built-in catalogue, where installed models are found,
// and the installer that downloads a missing one into the user's store.
//
// A model is installed when its files are in a system data folder
// ($XDG_DATA_DIRS/listen/models/<id>, installed for every user) or in the
// user's store ($XDG_DATA_HOME/listen/models/<id>). The installer
// downloads each file over HTTPS, checks its size and SHA-256, builds the
// model in a temporary folder of the store and moves it into place with one
// rename, under an exclusive lock on the store: a model folder in the store is
// always complete. A model in the store counts as installed only while its
// files match the catalogue's SHA-256 (hashed once, then remembered in a stamp
// of their sizes and times), so a damaged one is fetched again rather than
// loaded. The functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace listener {

struct ModelFile {
  std::string_view name;  // path inside the model folder
  uint64_t size;
  std::string_view sha256;  // lower-case hex
};

// The engines models are made for.
enum class Engine { kWhisper };

struct ModelEntry {
  std::string_view localeId;  // "en-US"; "*": any language, chosen by no locale yet
  std::string_view id;        // folder name: "whisper-tiny.en"
  std::string_view baseUrl;   // the files' address, ending in '/'
  std::span<const ModelFile> files;
  Engine engine;
};

// Every entry of the catalogue.
std::span<const ModelEntry> catalogue();

// The catalogue entry of `engine` for a locale in "en-US" form, or none.
const ModelEntry* catalogueEntry(std::string_view localeId, Engine engine);

// The folder of the installed model, or none when it is missing.
std::optional<std::string> findInstalledModel(const ModelEntry& entry);

// $XDG_DATA_HOME/listen/models, or ~/.local/share/listen/models when
// XDG_DATA_HOME is unset, empty or relative; fails when neither gives an
// absolute folder.
Result<std::string> userModelStore();

// $XDG_CACHE_HOME/listen, or ~/.cache/listen when XDG_CACHE_HOME is unset,
// empty or relative; none when neither gives an absolute folder.
std::optional<std::string> userCacheFolder();

// Where and how the installer downloads from.
struct DownloadSource {
  std::string baseUrl;  // empty: the catalogue's
  std::string caFile;   // empty: the system's certificate authorities
  // A transfer slower than one byte a second for this long is abandoned.
  std::chrono::seconds stallTimeout{30};
};

// Removes from `store` the temporary folders of installs that ended before
// they were done (a listener killed mid-download), unless an install holds
// the store's lock now. Leaves everything else as it is; a store that
// doesn't exist is left so.
void removeAbandonedInstalls(const std::string& store);

// Installs `entry` into `store` unless it is there already (possibly put
// there by another process that held the lock first). On failure nothing of
// the model is left in the store; the description names what failed. A stop
// request (base/stop_request.h) abandons the download, as a failure.
Status installModel(const ModelEntry& entry, const std::string& store,
                    const DownloadSource& source = {});

}  // namespace listener
