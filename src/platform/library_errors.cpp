#include "platform/library_errors.h"

#include <mutex>

namespace listener {
namespace {

std::mutex& errorLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::string& lastError() {
  static auto* text = new std::string;  // guarded by errorLock()
  return *text;
}

}  // namespace

void recordLibraryError(std::string_view text) {
  std::lock_guard<std::mutex> lock(errorLock());
  lastError().assign(text);
}

std::string lastLibraryError() {
  std::lock_guard<std::mutex> lock(errorLock());
  return lastError();
}

}  // namespace listener
