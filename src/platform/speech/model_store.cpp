#include "platform/speech/model_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/stop_request.h"
#include "platform/file_descriptor.h"
#include "platform/sha256.h"

namespace listener {
namespace fs = std::filesystem;
namespace {

// Whisper tiny.en in the CTranslate2 layout, float16, as its public model
// repository publishes it at a fixed revision. The tokenizer it also carries
// is not needed: the vocabulary decodes every token.
constexpr ModelFile kWhisperTinyEnglishFiles[] = {
    {"config.json", 2317, "14b1b421a90349bc551b881461426b561a874049cb9e4c4864f2ca384f6a7cc5"},
    {"model.bin", 75537502, "1a5afae06a4db91c975c9a9d78be5cc110ee4ea022ad57d55492e4550e936b2a"},
    {"vocabulary.txt", 422309, "ff77588746d3a2595d32ab5b69ffd7b95ce2441ac57533cb66fc3eb575a115cf"},
};

// Whisper base, multilingual, in the same layout and form, at a fixed revision
// of its public model repository.
constexpr ModelFile kWhisperBaseFiles[] = {
    {"config.json", 2309, "56a6d8110d311f19c8f0471e562832c7527f146b567275bfca59fcf7c184da9a"},
    {"model.bin", 145217532, "d01c3014881c9c6f3133c182f3d2887eb6ca1c789a7538c5c007196857a0a6a9"},
    {"vocabulary.txt", 459861, "34ce3fe1c5041027b3f8d42912270993f986dbc4bb34cf27f951e34a1e453913"},
};

constexpr ModelEntry kCatalogue[] = {
    {"en-US", "whisper-tiny.en",
     "https://huggingface.co/Systran/faster-whisper-tiny.en/resolve/0d3d19a32d3338f10357c0889762bd8d64bbdeba/",
     kWhisperTinyEnglishFiles, Engine::kWhisper},
    // English stays with tiny.en: base makes fewer errors on it but takes twice
    // the time and, with a recognizer per core, more memory than the listener
    // may use. Base is for the languages no other entry covers, which no
    // locale selects yet: the decoder's prompt names English. A lookup by
    // locale never reaches "*" (languageAndRegion gives letters only).
    {"*", "whisper-base",
     "https://huggingface.co/Systran/faster-whisper-base/resolve/ebe41f70d5b6dfa9166e2c581c45c9c0cfc57b66/",
     kWhisperBaseFiles, Engine::kWhisper},
};

constexpr std::string_view kPartialPrefix = ".partial-";
// Inside a model folder of the store: the files as they were when they last
// matched the catalogue.
constexpr std::string_view kStampName = ".verified";

std::string systemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::optional<std::string> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Every file of the entry is in `folder`, at its size: enough for a system
// folder, whose files a package manager or the machine's administrator owns.
bool holdsModel(const fs::path& folder, const ModelEntry& entry) {
  for (const auto& file : entry.files) {
    struct stat info {};
    if (stat((folder / file.name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != file.size) {
      return false;
    }
  }
  return true;
}

// The model's files as they are on disk now: name, size, modification time
// and inode of each. None when a file is missing or has the wrong size.
std::optional<std::string> fingerprint(const fs::path& folder, const ModelEntry& entry) {
  std::string text;
  for (const auto& file : entry.files) {
    struct stat info {};
    if (stat((folder / file.name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != file.size) {
      return std::nullopt;
    }
    text += std::string(file.name) + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) +
            "." + std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ino) + "\n";
  }
  return text;
}

std::string readSmallFile(const fs::path& path) {
  std::string text;
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd.get(), chunk, sizeof chunk)) > 0 && text.size() < (1 << 16);) {
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Records that the files of `folder` matched the catalogue as they are now.
// A stamp that can't be written costs a check on the next run, nothing more.
void writeStamp(const fs::path& folder, const std::string& print) {
  const fs::path stamp = folder / kStampName;
  const fs::path temporary = folder / (std::string(kStampName) + "." + std::to_string(getpid()));
  {
    const FileDescriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return;
    if (write(fd.get(), print.data(), print.size()) != static_cast<ssize_t>(print.size())) {
      unlink(temporary.c_str());
      return;
    }
  }
  if (std::rename(temporary.c_str(), stamp.c_str()) != 0) unlink(temporary.c_str());
}

// The model in `folder` of the user's store can be trusted: every file
// matches the catalogue's size and SHA-256. The files are hashed once; a
// stamp of their sizes, times and inodes then stands for the check while
// none of them changes.
bool holdsVerifiedModel(const fs::path& folder, const ModelEntry& entry) {
  const auto print = fingerprint(folder, entry);
  if (!print) return false;
  if (readSmallFile(folder / kStampName) == *print) return true;
  for (const auto& file : entry.files) {
    if (sha256OfFile(folder / file.name) != file.sha256) return false;
  }
  writeStamp(folder, *print);
  return true;
}

// An exclusive lock on the store, held while the descriptor is open: until
// the returned owner goes.
Result<FileDescriptor> lockStore(const fs::path& store) {
  const auto path = store / ".lock";
  FileDescriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error{systemError("Couldn't lock " + path.string(), errno)};
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Error{systemError("Couldn't lock " + path.string(), errno)};
  }
  return fd;
}

// A folder removed with everything in it when the owner goes, unless kept.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// One file being downloaded: bytes are hashed and written as they come.
struct Download {
  const ModelFile* file = nullptr;
  FileDescriptor out;
  Sha256 hash;
  uint64_t received = 0;
  bool tooLong = false;
  bool writeFailed = false;
  int writeErrno = 0;

  static size_t onData(char* data, size_t, size_t count, void* self) {
    auto& d = *static_cast<Download*>(self);
    d.received += count;
    if (d.received > d.file->size) {
      d.tooLong = true;
      return 0;  // aborts the transfer
    }
    d.hash.update(data, count);
    for (size_t written = 0; written < count;) {
      const ssize_t n = write(d.out.get(), data + written, count - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        d.writeFailed = true;
        d.writeErrno = errno;
        return 0;
      }
      written += static_cast<size_t>(n);
    }
    return count;
  }
};

// Asked about the transfer's progress, at least once a second: a stop
// request abandons it.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopRequested() ? 1 : 0; }

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status fetch(const ModelFile& file, const std::string& url, const fs::path& target,
             const DownloadSource& source) {
  const std::string name(file.name);
  if (stopRequested()) return Error{name + ": the download was stopped"};
  Download download;
  download.file = &file;
  download.out = FileDescriptor(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!download.out.valid()) return Error{systemError("Couldn't write " + target.string(), errno)};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  char errorText[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPS only, also after redirects, with the certificate and host checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!source.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, source.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(source.stallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Download::onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(c);
  long httpStatus = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &httpStatus);

  if (download.writeFailed) return Error{systemError("Couldn't write " + target.string(), download.writeErrno)};
  if (download.tooLong) return Error{name + ": the download is longer than expected"};
  if (code == CURLE_ABORTED_BY_CALLBACK) return Error{name + ": the download was stopped"};
  if (code == CURLE_OK && httpStatus != 200) {
    return Error{name + ": the server answered with HTTP status " + std::to_string(httpStatus)};
  }
  if (code != CURLE_OK) {
    return Error{name + ": " + (errorText[0] != '\0' ? errorText : curl_easy_strerror(code))};
  }
  if (download.received != file.size) {
    return Error{name + ": the download is shorter than expected"};
  }
  if (download.hash.hexDigest() != file.sha256) return Error{name + ": checksum mismatch"};
  // On disk before the model is renamed into place.
  if (fsync(download.out.get()) != 0) return Error{systemError("Couldn't write " + target.string(), errno)};
  return success();
}

Status syncPath(const fs::path& path) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) return Error{systemError("Couldn't write " + path.string(), errno)};
  return success();
}

// Downloads every file into `folder`, checked and flushed to disk.
Status fetchAll(const ModelEntry& entry, const fs::path& folder, const DownloadSource& source) {
  const std::string base = source.baseUrl.empty() ? std::string(entry.baseUrl) : source.baseUrl;
  for (const auto& file : entry.files) {
    const fs::path target = folder / file.name;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return Error{"Couldn't create " + target.parent_path().string() + ": " + error.message()};
    if (auto status = fetch(file, base + std::string(file.name), target, source); !status.ok()) {
      return status;
    }
  }
  for (const auto& file : entry.files) {
    if (auto status = syncPath((folder / file.name).parent_path()); !status.ok()) return status;
  }
  return success();
}

// Removes the temporary folders of installs that were stopped half-way.
// Called under the store's lock, so no other install is under way.
void removePartials(const fs::path& store) {
  std::error_code error;
  std::vector<fs::path> leftovers;
  // Stepped with error codes: a listing that fails part-way ends the loop
  // instead of throwing.
  for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kPartialPrefix)) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) fs::remove_all(path, error);
}

// Removes what earlier installs left behind: temporary folders of installs
// that were killed, and a model folder that is no longer complete. Called
// under the store's lock.
void removeLeftovers(const ModelEntry& entry, const fs::path& store) {
  removePartials(store);
  std::error_code error;
  const fs::path model = store / entry.id;
  if (fs::exists(model, error) && !holdsVerifiedModel(model, entry)) fs::remove_all(model, error);
}

}  // namespace

std::span<const ModelEntry> catalogue() { return kCatalogue; }

const ModelEntry* catalogueEntry(std::string_view localeId, Engine engine) {
  for (const auto& entry : kCatalogue) {
    if (entry.localeId == localeId && entry.engine == engine) return &entry;
  }
  return nullptr;
}

Result<std::string> userModelStore() {
  if (auto data = absoluteEnv("XDG_DATA_HOME")) return *data + "/listen/models";
  if (auto home = absoluteEnv("HOME")) return *home + "/.local/share/listen/models";
  return Error{"No folder for speech models: neither XDG_DATA_HOME nor HOME names one."};
}

std::optional<std::string> userCacheFolder() {
  if (auto cache = absoluteEnv("XDG_CACHE_HOME")) return *cache + "/listen";
  if (auto home = absoluteEnv("HOME")) return *home + "/.cache/listen";
  return std::nullopt;
}

std::optional<std::string> findInstalledModel(const ModelEntry& entry) {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries are ignored
    const fs::path folder = fs::path(dir) / "listen/models" / entry.id;
    if (holdsModel(folder, entry)) return folder.string();
  }
  if (auto store = userModelStore(); store.ok()) {
    const fs::path folder = fs::path(store.value()) / entry.id;
    if (holdsVerifiedModel(folder, entry)) return folder.string();
  }
  return std::nullopt;
}

void removeAbandonedInstalls(const std::string& store) {
  // An install under way holds the lock: its folder is not abandoned. No
  // lock file, no install ever began here.
  const FileDescriptor fd(open((fs::path(store) / ".lock").c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  removePartials(store);
}

Status installModel(const ModelEntry& entry, const std::string& store,
                    const DownloadSource& source) {
  initCurl();
  std::error_code error;
  fs::create_directories(store, error);
  if (error) return Error{"Couldn't create " + store + ": " + error.message()};
  const auto lock = lockStore(store);
  if (!lock.ok()) return lock.error();

  const fs::path model = fs::path(store) / entry.id;
  if (holdsVerifiedModel(model, entry)) return success();  // another listener installed it
  removeLeftovers(entry, store);

  std::string pattern = (fs::path(store) / (std::string(kPartialPrefix) + std::string(entry.id) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return Error{systemError("Couldn't create a folder in " + store, errno)};
  TemporaryFolder partial(pattern);  // gone on every failure below

  if (auto fetched = fetchAll(entry, partial.path(), source); !fetched.ok()) return fetched;
  // Every file was checked as it came: the stamp saves hashing them again.
  if (const auto print = fingerprint(partial.path(), entry)) writeStamp(partial.path(), *print);
  if (std::rename(partial.path().c_str(), model.c_str()) != 0) {
    return Error{systemError("Couldn't install the model in " + model.string(), errno)};
  }
  partial.keep();  // it is the model now
  (void)syncPath(store);  // the rename is done; a failed flush of the folder loses nothing now
  return success();
}

}  // namespace listener
