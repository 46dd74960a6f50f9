#include "control/stop_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/process.h"

namespace listener {
namespace {

// Runs a watcher on a pipe, in a child (a watcher is never stopped): `writer`
// gets the pipe's write end, and the child prints "stopped" when the signal
// comes. `flags` go on the read end, as a host may hand it over.
test::Outcome watch(const std::function<void(int)>& writer, int flags = 0) {
  return test::runInChild([&] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | flags);
    auto signal = std::make_shared<StopSignal>();
    startStopWatcher(fds[0], signal);
    // The writer goes on beside the wait, so a signal that comes too early
    // shows in the order of the lines.
    std::thread writing(writer, fds[1]);
    signal->wait();
    (void)!write(STDOUT_FILENO, "stopped\n", 8);
    writing.join();
  });
}

TEST(StopWatcher, SignalsAtEndOfFileAndOnlyThen) {
  const auto atOnce = watch([](int fd) { close(fd); });
  EXPECT_EQ(atOnce.out, "stopped\n");

  const auto afterBytes = watch([](int fd) {
    const std::string chunk(100000, 'x');
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
    (void)!write(STDOUT_FILENO, "written\n", 8);
    close(fd);
  });
  EXPECT_EQ(afterBytes.out, "written\nstopped\n");

  // Bytes but no end of file: no signal. (The child ends itself, writer and all.)
  const auto open = watch([](int fd) {
    (void)!write(fd, "more\n", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)!write(STDOUT_FILENO, "still waiting\n", 14);
    _exit(0);
  });
  EXPECT_EQ(open.out, "still waiting\n");
}

// A host whose event loop made its pipe non-blocking: a read that finds
// nothing yet is no end of file.
TEST(StopWatcher, WaitsOnANonBlockingInputUntilItsRealEnd) {
  const auto stopped = watch(
      [](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!write(fd, "more\n", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!write(STDOUT_FILENO, "closing\n", 8);
        close(fd);
      },
      O_NONBLOCK);
  EXPECT_EQ(stopped.out, "closing\nstopped\n");
}

}  // namespace
}  // namespace listener
