// SHA-256 digests, through OpenSSL, in lower-case hex. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace listener {

// Bytes as lower-case hex, two digits each.
std::string hexOf(const unsigned char* bytes, unsigned length);

// The SHA-256 of `bytes`.
std::string sha256Of(std::string_view bytes);

// The SHA-256 of a file's contents; none when it can't be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);

}  // namespace listener
