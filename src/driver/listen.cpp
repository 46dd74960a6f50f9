#include "driver/listen.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "control/stop_signals.h"
#include "driver/driver.h"
#include "output/event.h"
#include "output/stream.h"
#include "platform/platform.h"

namespace listener {
namespace {

// Ends the run with one "error" event and status 1, whatever state it is in;
// when even that line can't be made, with the one that needs no memory.
template <class Reason>
[[noreturn]] void stopWith(Reason reason) noexcept {
  try {
    fail(std::string(messages::kStopped) + reason());
  } catch (...) {
    failOutOfMemory();
  }
}

// The listener itself never calls exit(): its every end is an _exit after its
// last line. So exit() comes from a library that gave up; the process still
// ends with its error event, and without running static destructors under
// threads that are still at work.
void onLibraryExit(int, void*) {
  stopWith([] { return std::string("a library it uses gave up."); });
}

// An exception nothing caught (a thread that could not start when memory is
// short, say).
void onTerminate() {
  stopWith([] {
    try {
      if (const auto exception = std::current_exception()) std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
      failOutOfMemory();
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
    }
    return std::string("an unexpected failure.");
  });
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
  // A file size limit makes a write fail with EFBIG instead: a cache that
  // can't be written is then only a cache not written.
  signal(SIGXFSZ, SIG_IGN);
  prepareOutput();
  std::set_terminate(onTerminate);
  on_exit(onLibraryExit, nullptr);
  // After the handlers, so that a thread that can't start ends the run with
  // its error line; before the driver's thread, the first other one.
  watchStopSignals();
}

void fail(const std::string& message) {
  emitLast(events::error(message));
  exitProcess(1);
}

void failOutOfMemory() noexcept {
  emitOutOfMemory();
  exitProcess(1);
}

void exitProcess(int status) { _exit(status); }

void Listen::main(const CommandLine& commandLine) {
  // The process's first thread does none of the listener's work: it starts
  // the driver on a thread of its own and only waits. Nothing depends on
  // which thread runs the driver, since every end of the run is an _exit
  // from wherever it happens.
  const Workload workload = commandLine.file ? Workload::kFile : Workload::kMicrophone;
  std::thread driver([&commandLine, workload] { run(realPlatform(workload), commandLine); });
  driver.join();
}

}  // namespace listener
