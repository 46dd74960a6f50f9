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

  // Never closed: no signal (the child is ended by the timeout).
  const auto open = testing::runInChild(
      [] {
        (void)watch([](int) { std::this_thread::sleep_for(std::chrono::seconds(5)); });
      },
      std::chrono::milliseconds(1000));
  EXPECT_TRUE(open.timedOut);
  EXPECT_EQ(open.out, "");
}

}  // namespace
}  // namespace listener
