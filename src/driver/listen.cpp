#include "driver/listen.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "output/event.h"
#include "output/stream.h"

namespace listener {

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      // open() takes the lowest free number, which is `fd` itself.
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

void Listen::main() {
  // The driver runs off the main thread; the main thread only waits for it.
  std::thread driver([] { run(realPlatform()); });
  driver.join();
}

}  // namespace listener
