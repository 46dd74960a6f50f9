#include "platform/speech/whisper/padding_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Changes whenever what the encoder computes for padding does.
constexpr std::string_view kVersion = "padding-1";
constexpr char kMagic[8] = {'L', 'P', 'A', 'D', 'D', 'I', 'N', 'G'};
constexpr size_t kDigestSize = 64;  // hex

struct Header {
  char magic[8];
  uint64_t encoderCount;
  uint64_t crossCount;
};

std::string digestOf(const PaddingEncoding& encoding) {
  Sha256 hash;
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

}  // namespace

std::optional<std::string> paddingCachePath(const std::string& modelFile) {
  const auto cache = userCacheFolder();
  if (!cache) return std::nullopt;
  struct stat info {};
  if (stat(modelFile.c_str(), &info) != 0) return std::nullopt;
  const std::string source = std::string(kVersion) + " " + modelFile + " " + std::to_string(info.st_size) + " " +
                             std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                             std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  return *cache + "/padding/" + sha256Of(source) + ".f32";
}

bool readPaddingEncoding(const std::string& path, PaddingEncoding& into) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  Header header{};
  if (!readExactly(fd.get(), &header, sizeof header) || std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 ||
      header.encoderCount != into.encoderKeyValues.size() || header.crossCount != into.crossKeyValues.size()) {
    return false;
  }
  PaddingEncoding read;
  read.encoderKeyValues.resize(into.encoderKeyValues.size());
  read.crossKeyValues.resize(into.crossKeyValues.size());
  char digest[kDigestSize];
  if (!readExactly(fd.get(), read.encoderKeyValues.data(), read.encoderKeyValues.size() * sizeof(float)) ||
      !readExactly(fd.get(), read.crossKeyValues.data(), read.crossKeyValues.size() * sizeof(float)) ||
      !readExactly(fd.get(), digest, sizeof digest) || digestOf(read) != std::string_view(digest, sizeof digest)) {
    return false;
  }
  into = std::move(read);
  return true;
}

void writePaddingEncoding(const std::string& path, const PaddingEncoding& encoding) {
  std::error_code error;
  const fs::path folder = fs::path(path).parent_path();
  fs::create_directories(folder, error);
  if (error) return;
  std::string temporary = (folder / ".partial-XXXXXX").string();
  const FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return;
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.encoderCount = encoding.encoderKeyValues.size();
  header.crossCount = encoding.crossKeyValues.size();
  const std::string digest = digestOf(encoding);
  const bool written =
      digest.size() == kDigestSize && writeAll(fd.get(), &header, sizeof header) &&
      writeAll(fd.get(), encoding.encoderKeyValues.data(), encoding.encoderKeyValues.size() * sizeof(float)) &&
      writeAll(fd.get(), encoding.crossKeyValues.data(), encoding.crossKeyValues.size() * sizeof(float)) &&
      writeAll(fd.get(), digest.data(), digest.size());
  if (!written || fchmod(fd.get(), 0644) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
  }
}

}  // namespace listener::whisper
