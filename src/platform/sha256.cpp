#include "platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/file_descriptor.h"

namespace listener {
namespace {

using Hash = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Hash startHash() {
  Hash hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) hash.reset();
  return hash;
}

std::string finishHash(EVP_MD_CTX* hash) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash, digest.data(), &length);
  return hexOf(digest.data(), length);
}

}  // namespace

std::string hexOf(const unsigned char* bytes, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
  }
  return text;
}

std::string sha256Of(std::string_view bytes) {
  const Hash hash = startHash();
  if (!hash) return {};
  EVP_DigestUpdate(hash.get(), bytes.data(), bytes.size());
  return finishHash(hash.get());
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& path) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  const Hash hash = startHash();
  if (!hash) return std::nullopt;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    EVP_DigestUpdate(hash.get(), chunk.data(), static_cast<size_t>(n));
  }
  return finishHash(hash.get());
}

}  // namespace listener
