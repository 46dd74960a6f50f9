#include "platform/speech/whisper/padding_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/sha256.h"
#include "platform/speech/model_store.h"

namespace listener::whisper {
namespace {

namespace fs = std::filesystem;

// Changes whenever what the encoder computes for padding does, or the file's layout.
constexpr std::string_view kVersion = "padding-2";
constexpr char kMagic[8] = {'L', 'P', 'A', 'D', 'D', 'N', 'G', '2'};
constexpr size_t kDigestSize = 64;  // hex
constexpr size_t kLongestModelPath = 4096;
constexpr std::string_view kSuffix = ".f32";
constexpr std::string_view kPartial = ".partial-";
// A writer takes seconds; a temporary file this old was left by one that died.
constexpr auto kAbandoned = std::chrono::hours(24);

// Followed by the model file's path, the encoder's and the decoder's numbers, and the digest of all three.
struct Header {
  char magic[8];
  uint64_t encoderCount;
  uint64_t crossCount;
  uint64_t modelPathSize;
};

std::string digestOf(std::string_view modelFile, const PaddingEncoding& encoding) {
  Sha256 hash;
  hash.update(modelFile.data(), modelFile.size());
  hash.update(encoding.encoderKeyValues.data(), encoding.encoderKeyValues.size() * sizeof(float));
  hash.update(encoding.crossKeyValues.data(), encoding.crossKeyValues.size() * sizeof(float));
  return hash.hexDigest();
}

bool readExactly(int fd, void* into, size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* from, size_t size) {
  const auto* at = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The header and the model file's path of the padding file open at `fd`; none when it is not one this
// version writes.
std::optional<std::string> readHeader(int fd, Header& header) {
  if (!readExactly(fd, &header, sizeof header) || std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 ||
      header.modelPathSize == 0 || header.modelPathSize > kLongestModelPath) {
    return std::nullopt;
  }
  std::string modelFile(header.modelPathSize, '\0');
  if (!readExactly(fd, modelFile.data(), modelFile.size())) return std::nullopt;
  return modelFile;
}

bool isPaddingName(const std::string& name) {
  if (name.size() != kDigestSize + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (size_t i = 0; i < kDigestSize; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the padding file at `path` is of no model as it is now: unreadable, of another layout, or named
// otherwise than its model file would be named now (the model gone, changed, or another version's name).
bool isStale(const fs::path& path) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno != ENOENT;
  Header header{};
  const auto modelFile = readHeader(fd.get(), header);
  if (!modelFile) return true;
  const auto now = paddingCachePath(*modelFile);
  return !now || fs::path(*now).filename() != path.filename();
}

// Removes what no model as it is now will read from `folder`, but `kept`'s name. Touches only the names
// this file gives; a failure leaves the file, as a stale one costs room, not correctness.
void tidy(const fs::path& folder, const fs::path& kept) {
  std::error_code error;
  const auto abandoned = fs::file_time_type::clock::now() - kAbandoned;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name == kept.filename().string()) continue;
    std::error_code ignored;
    if (name.starts_with(kPartial)) {
      const auto changed = fs::last_write_time(path, ignored);
      if (!ignored && changed < abandoned) fs::remove(path, ignored);
    } else if (isPaddingName(name) && isStale(path)) {
      fs::remove(path, ignored);
    }
  }
}

// The model file's path with no link, no "." or "..": every process, whatever its folder and whichever link
// it came by, names the file alike.
std::optional<std::string> resolved(const std::string& modelFile) {
  std::error_code error;
  std::string path = fs::canonical(modelFile, error).string();
  if (error || path.size() > kLongestModelPath) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> paddingCachePath(const std::string& modelFile) {
  const auto cache = userCacheFolder();
  if (!cache) return std::nullopt;
  const auto model = resolved(modelFile);
  struct stat info {};
  if (!model || stat(model->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::string source = std::string(kVersion) + " " + *model + " " + std::to_string(info.st_size) + " " +
                             std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                             std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  return *cache + "/padding/" + sha256Of(source) + std::string(kSuffix);
}

bool readPaddingEncoding(const std::string& path, PaddingEncoding& into) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  Header header{};
  const auto modelFile = readHeader(fd.get(), header);
  if (!modelFile || header.encoderCount != into.encoderKeyValues.size() ||
      header.crossCount != into.crossKeyValues.size()) {
    return false;
  }
  PaddingEncoding read;
  read.encoderKeyValues.resize(into.encoderKeyValues.size());
  read.crossKeyValues.resize(into.crossKeyValues.size());
  char digest[kDigestSize];
  if (!readExactly(fd.get(), read.encoderKeyValues.data(), read.encoderKeyValues.size() * sizeof(float)) ||
      !readExactly(fd.get(), read.crossKeyValues.data(), read.crossKeyValues.size() * sizeof(float)) ||
      !readExactly(fd.get(), digest, sizeof digest) ||
      digestOf(*modelFile, read) != std::string_view(digest, sizeof digest)) {
    return false;
  }
  into = std::move(read);
  return true;
}

void writePaddingEncoding(const std::string& path, const std::string& modelFile, const PaddingEncoding& encoding) {
  std::error_code error;
  const fs::path folder = fs::path(path).parent_path();
  const auto resolvedModel = resolved(modelFile);
  if (!resolvedModel) return;
  const std::string& model = *resolvedModel;
  fs::create_directories(folder, error);
  if (error) return;
  // First, so that the room stale files take is free for this one.
  tidy(folder, path);
  std::string temporary = (folder / kPartial).string() + "XXXXXX";
  const FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return;
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.encoderCount = encoding.encoderKeyValues.size();
  header.crossCount = encoding.crossKeyValues.size();
  header.modelPathSize = model.size();
  const size_t floats = encoding.encoderKeyValues.size() + encoding.crossKeyValues.size();
  const auto size = static_cast<off_t>(sizeof header + model.size() + floats * sizeof(float) + kDigestSize);
  const std::string digest = digestOf(model, encoding);
  // A full disk or a file size limit shows here, before tens of megabytes are written in vain; a file
  // system that can't reserve room is written all the same.
  const bool room = fallocate(fd.get(), 0, 0, size) == 0 || (errno != ENOSPC && errno != EFBIG && errno != EDQUOT);
  const bool written =
      room && digest.size() == kDigestSize && writeAll(fd.get(), &header, sizeof header) &&
      writeAll(fd.get(), model.data(), model.size()) &&
      writeAll(fd.get(), encoding.encoderKeyValues.data(), encoding.encoderKeyValues.size() * sizeof(float)) &&
      writeAll(fd.get(), encoding.crossKeyValues.data(), encoding.crossKeyValues.size() * sizeof(float)) &&
      writeAll(fd.get(), digest.data(), digest.size());
  if (!written || fchmod(fd.get(), 0644) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
  }
}

}  // namespace listener::whisper
