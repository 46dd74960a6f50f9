#include "driver/listen.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "output/event.h"
#include "output/stream.h"
#include "platform/library_errors.h"

namespace listener {
namespace {

// Ends the run with one "error" event and status 1, whatever state it is in.
[[noreturn]] void stopWith(const std::string& reason) noexcept {
  try {
    fail(std::string(messages::kStopped) + reason);
  } catch (...) {
  }
  _exit(1);
}

// The listener itself never calls exit(): its every end is an _exit after its
// last line. So exit() comes from a library that gave up (PocketSphinx on a
// model it can't read, or when memory runs out); the process still ends with
// its error event, and without running static destructors under threads that
// are still at work.
void onLibraryExit() {
  const std::string said = lastLibraryError();
  stopWith(said.empty() ? "a library it uses gave up." : said);
}

// An exception nothing caught (a thread that could not start when memory is
// short, say).
void onTerminate() {
  std::string reason = "an unexpected failure.";
  if (const auto exception = std::current_exception()) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
      reason = "out of memory.";
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
  }
  stopWith(reason);
}

}  // namespace

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      // open() takes the lowest free number, which is `fd` itself.
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) close(opened);
    }
  }
  // Nothing is ever written to standard error, whatever a library would
  // print: it goes nowhere.
  if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    dup2(null, STDERR_FILENO);
    if (null != STDERR_FILENO) close(null);
  }
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(onTerminate);
  std::atexit(onLibraryExit);
}

void Listen::main() {
  // The driver runs off the main thread; the main thread only waits for it.
  std::thread driver([] { run(realPlatform()); });
  driver.join();
}

}  // namespace listener
