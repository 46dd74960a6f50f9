#include "output/stream.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "output/json.h"

namespace listener {
namespace {

// Set by `fail` under outLock once its line is written: the fatal error stays
// the last line even when another thread tries to emit before the exit.
bool closed = false;  // guarded by outLock()

void writeLine(std::string_view text, bool close) {
  std::lock_guard<std::mutex> lock(outLock());
  if (closed) return;
  if (out().write(text.data(), text.size())) {
    out().write("\n", 1);
  }
  closed = close;
}

}  // namespace

bool OutputHandle::write(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

OutputHandle& out() {
  static auto* handle = new OutputHandle(STDOUT_FILENO);
  return *handle;
}

std::mutex& outLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void emit(const Event& event) {
  const auto text = json::write(event);
  if (!text) return;
  writeLine(*text, false);
}

void fail(const std::string& message) {
  const auto text = json::write(events::error(message));
  if (text) writeLine(*text, true);
  exitProcess(1);
}

void failOutOfMemory() noexcept {
  static constexpr std::string_view kLine = R"({"type":"error","message":"The listener stopped: out of memory."})";
  writeLine(kLine, true);
  exitProcess(1);
}

void exitProcess(int status) { _exit(status); }

}  // namespace listener
