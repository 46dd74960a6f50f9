#include "platform/speech/lexicon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/sha256.h"

namespace listener {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kExtension = ".dict";
constexpr std::string_view kPartialPrefix = ".partial-";
// Lexicons kept: one a model, for a few models (a system's, a user's).
constexpr size_t kKept = 4;
// Far above any pronouncing dictionary (the US-English one is 3.2 MB): what
// is read to cut one down stays bounded.
constexpr uintmax_t kLargestDictionary = uintmax_t{64} << 20;

// Names the files a lexicon is cut from as they are now; none when one is missing.
std::optional<std::string> sourceOf(const ModelPaths& paths) {
  std::string text;
  for (const std::string& path : {paths.dictionary, paths.languageModel}) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    text += path + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
            std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_dev) + ":" +
            std::to_string(info.st_ino) + "\n";
  }
  return sha256Of(text);
}

std::optional<std::string> readWhole(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error || size > kLargestDictionary) return std::nullopt;
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return text;
}

// The word an entry spells: its first field, less an alternative's "(2)".
std::string_view wordOf(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  std::string_view word = line.substr(0, line.find_first_of(" \t"));
  if (const size_t open = word.rfind('('); open != std::string_view::npos && open > 0 && word.back() == ')') {
    word = word.substr(0, open);
  }
  return word;
}

// Removes what the folder no longer needs: temporary files of writers that
// were stopped half-way (older than a writer could take), and lexicons beyond
// the ones used last, of models that may have moved on since.
void tidy(const std::string& cache) {
  const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  std::vector<std::pair<fs::file_time_type, fs::path>> lexicons;
  std::error_code error;
  for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const auto time = it->last_write_time(ignored);
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPartialPrefix) && time < stale) fs::remove(it->path(), ignored);
    if (!name.starts_with(".") && name.ends_with(kExtension)) lexicons.emplace_back(time, it->path());
  }
  if (lexicons.size() <= kKept) return;
  std::sort(lexicons.begin(), lexicons.end(), std::greater<>());
  for (auto it = lexicons.begin() + kKept; it != lexicons.end(); ++it) {
    std::error_code ignored;
    fs::remove(it->second, ignored);
  }
}

}  // namespace

std::optional<std::string> findLexicon(const std::string& cache, const ModelPaths& paths) {
  const auto source = sourceOf(paths);
  if (!source) return std::nullopt;
  const std::string prefix = *source + "-";
  std::error_code error;
  for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kExtension)) continue;
    const std::string_view sha = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kExtension.size());
    if (sha256OfFile(it->path()) == sha) {
      // Its time is its last use: the least used lexicons go first.
      utimensat(AT_FDCWD, it->path().c_str(), nullptr, 0);
      return it->path().string();
    }
    std::error_code ignored;
    fs::remove(it->path(), ignored);  // damaged: the next decoder writes it again
  }
  return std::nullopt;
}

std::optional<std::string> writeLexicon(const std::string& cache, const ModelPaths& paths,
                                        const std::function<bool(const std::string& word)>& known) {
  const auto source = sourceOf(paths);
  const auto dictionary = readWhole(paths.dictionary);
  if (!source || !dictionary) return std::nullopt;
  std::string lexicon;
  std::string_view rest = *dictionary;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::string_view word = wordOf(line);
    if (word.empty() || !known(std::string(word))) continue;
    lexicon.append(line);
    lexicon.push_back('\n');
  }

  std::error_code error;
  fs::create_directories(cache, error);
  if (error) return std::nullopt;
  const fs::path path = fs::path(cache) / (*source + "-" + sha256Of(lexicon) + std::string(kExtension));
  std::string temporary = (fs::path(cache) / (std::string(kPartialPrefix) + "XXXXXX")).string();
  const FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  size_t written = 0;
  while (written < lexicon.size()) {
    const ssize_t n = write(fd.get(), lexicon.data() + written, lexicon.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Not flushed to the disk: a file torn by a crash fails its hash and is
  // written again.
  if (written != lexicon.size() || fchmod(fd.get(), 0644) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return std::nullopt;
  }
  tidy(cache);
  return path.string();
}

}  // namespace listener
