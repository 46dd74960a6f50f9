#include "control/stop_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/process.h"

namespace listener {
namespace {

// Runs a watcher on a pipe as standard input, in a child: `writer` gets the
// pipe's write end, and the child prints "stopped" when the signal comes.
testing::Outcome watch(const std::function<void(int)>& writer) {
  return testing::runInChild([&] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    auto signal = std::make_shared<StopSignal>();
    startStopWatcher(signal);
    writer(fds[1]);
    signal->wait("test");
    (void)!write(STDOUT_FILENO, "stopped\n", 8);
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

}  // namespace
}  // namespace listener
