#include "output/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>

#include "output/json.h"

namespace listener {
namespace {

// The unbuffered handle on standard output: every write reaches descriptor 1
// when it is made.
class OutputHandle {
 public:
  explicit OutputHandle(int fd) : fd_(fd) {}
  OutputHandle(const OutputHandle&) = delete;
  OutputHandle& operator=(const OutputHandle&) = delete;

  // Writes all of `data`, going on after partial writes and EINTR. Returns
  // false when the descriptor refused it; what was not written is then lost.
  bool write(const char* data, size_t size) {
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

 private:
  const int fd_;
};

// Process-wide, made once (safely when first uses race) and never destroyed:
// threads may still write while the process ends.
OutputHandle& out() {
  static auto* handle = new OutputHandle(STDOUT_FILENO);
  return *handle;
}

std::mutex& outLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Set under outLock once the last line is written.
bool closed = false;  // guarded by outLock()

void writeLine(std::string_view text, bool last) {
  std::lock_guard<std::mutex> lock(outLock());
  if (closed) return;
  if (out().write(text.data(), text.size())) {
    out().write("\n", 1);
  }
  closed = last;
}

}  // namespace

void prepareOutput() {
  out();
  outLock();
}

void emit(const Event& event) {
  if (const auto text = json::write(event)) writeLine(*text, false);
}

void emitLast(const Event& event) {
  if (const auto text = json::write(event)) writeLine(*text, true);
}

void emitOutOfMemory() noexcept {
  static constexpr std::string_view kLine = R"({"type":"error","message":"The listener stopped: out of memory."})";
  writeLine(kLine, true);
}

}  // namespace listener
