#include "control/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/stop_request.h"
#include "support/process.h"

namespace listener {
namespace {

// In a child: the first signal makes the stop request, whichever thread it
// is sent to, and runs what waits for it; a second ends the process as the
// signal's default action does.
TEST(StopSignals, TheFirstStopsTheRunAndASecondEndsIt) {
  for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    const auto outcome = test::runInChild([number] {
      watchStopSignals();
      std::promise<void> stopped;
      whenStopRequested([&stopped] { stopped.set_value(); });
      // A thread started afterwards, as the listener's all are.
      std::thread([number] { kill(getpid(), number); }).join();
      stopped.get_future().wait();
      (void)!write(STDOUT_FILENO, "stopped\n", 8);
      // Asked again while the stop is under way.
      whenStopRequested([] { (void)!write(STDOUT_FILENO, "late waiter\n", 12); });
      kill(getpid(), number);
      std::this_thread::sleep_for(std::chrono::seconds(20));
      (void)!write(STDOUT_FILENO, "still running\n", 14);
    });
    EXPECT_EQ(outcome.out, "stopped\nlate waiter\n");
    EXPECT_EQ(outcome.signal, number);
  }
}

// A signal the process was started with ignored, as nohup starts it with
// SIGHUP, stays ignored; the others still stop the run.
TEST(StopSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  const auto outcome = test::runInChild([] {
    signal(SIGHUP, SIG_IGN);
    watchStopSignals();
    std::promise<void> stopped;
    whenStopRequested([&stopped] { stopped.set_value(); });
    kill(getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!write(STDOUT_FILENO, stopRequested() ? "stopped by SIGHUP\n" : "running\n", stopRequested() ? 18 : 8);
    kill(getpid(), SIGTERM);
    stopped.get_future().wait();
    (void)!write(STDOUT_FILENO, "stopped\n", 8);
  });
  EXPECT_EQ(outcome.out, "running\nstopped\n");
  EXPECT_EQ(outcome.signal, 0);
}

}  // namespace
}  // namespace listener
