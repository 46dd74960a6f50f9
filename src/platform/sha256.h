// SHA-256 digests, through OpenSSL, in lower-case hex. Any thread; one
// Sha256 object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace listener {

// A digest taken piece by piece.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;  // one owner of the OpenSSL context
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* bytes, size_t size);
  // The digest of everything given, in hex; empty when OpenSSL failed. Once.
  std::string hexDigest();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// The SHA-256 of `bytes`.
std::string sha256Of(std::string_view bytes);

// The SHA-256 of a file's contents; none when it can't be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);

}  // namespace listener
