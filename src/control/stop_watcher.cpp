#include "control/stop_watcher.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace listener {

void startStopWatcher(int input, std::shared_ptr<StopSignal> signal) {
  std::thread([input, signal = std::move(signal)] {
    // One chunk at a time, dropped at once: memory stays flat whatever the host writes.
    char chunk[16384];
    for (;;) {
      const ssize_t n = read(input, chunk, sizeof chunk);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The host handed over a non-blocking descriptor: nothing is there
        // yet, which is not the end. Wait until it is readable or closed.
        pollfd wanted{input, POLLIN, 0};
        while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
        }
        continue;
      }
      break;  // end of file, or an error that no later read would cure
    }
    signal->signal();
  }).detach();
}

}  // namespace listener
