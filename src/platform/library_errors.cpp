#include "platform/library_errors.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace listener {
namespace {

// Static storage: recording allocates nothing, so it works when memory has
// run out, which is when the library gives up.
std::mutex errorLock;
char lastError[512];  // guarded by errorLock; NUL-terminated

}  // namespace

void recordLibraryError(std::string_view text) {
  std::lock_guard<std::mutex> lock(errorLock);
  const size_t length = std::min(text.size(), sizeof lastError - 1);
  std::memcpy(lastError, text.data(), length);
  lastError[length] = '\0';
}

std::string lastLibraryError() {
  std::lock_guard<std::mutex> lock(errorLock);
  return lastError;
}

}  // namespace listener
