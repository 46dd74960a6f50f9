#include "output/stream.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "output/json.h"

namespace listener {
namespace {

// What became of a line handed to standard output.
enum class Written {
  kWhole,
  kReaderGone,  // the host closed its end: nobody reads any line now
  kFailed,      // the descriptor refused the line, in whole or in part
};

// How long a line waits for a descriptor that refuses it for want of space
// (a full disk, a quota): the space may come back, as when old files are
// removed; a descriptor that refuses it for longer is broken.
constexpr auto kRoomWait = std::chrono::seconds(10);
constexpr auto kRoomRetry = std::chrono::milliseconds(100);

// The unbuffered handle on standard output: every write reaches descriptor 1
// when it is made.
class OutputHandle {
 public:
  explicit OutputHandle(int fd) : fd_(fd) {}
  OutputHandle(const OutputHandle&) = delete;
  OutputHandle& operator=(const OutputHandle&) = delete;

  // Writes `text` and a line feed, whole: after partial writes and EINTR it
  // goes on; a non-blocking descriptor that is full is waited on until it
  // takes more; a full disk is tried again for a while. Allocates nothing.
  Written writeLine(std::string_view text) {
    char lineFeed = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lineFeed, 1}};
    iovec* next = parts;
    int left = 2;
    std::optional<std::chrono::steady_clock::time_point> roomSince;
    while (left > 0) {
      const ssize_t n = ::writev(fd_, next, left);
      if (n == 0) return Written::kFailed;  // takes nothing, and never will
      if (n > 0) {
        roomSince.reset();
        auto done = static_cast<size_t>(n);
        for (; left > 0 && done >= next->iov_len; ++next, --left) done -= next->iov_len;
        if (left > 0) {
          next->iov_base = static_cast<char*>(next->iov_base) + done;
          next->iov_len -= done;
        }
        continue;
      }
      switch (errno) {
        case EINTR:
          continue;
        case EAGAIN:  // a host's event loop made the pipe non-blocking
          waitUntilWritable();
          continue;
        case EPIPE:
        case ECONNRESET:
          return Written::kReaderGone;
        case ENOSPC:
        case EDQUOT: {
          const auto now = std::chrono::steady_clock::now();
          if (!roomSince) roomSince = now;
          if (now - *roomSince >= kRoomWait) return Written::kFailed;
          std::this_thread::sleep_for(kRoomRetry);
          continue;
        }
        default:
          return Written::kFailed;
      }
    }
    return Written::kWhole;
  }

 private:
  void waitUntilWritable() const {
    pollfd wanted{fd_, POLLOUT, 0};
    while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
    }
  }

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
  if (out().writeLine(text) == Written::kFailed) {
    // The host's record of the run is broken off here, perhaps inside this
    // line: nothing may follow it, and the run has failed. The exit is
    // made with the lock held, so no other line can start.
    _exit(1);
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
