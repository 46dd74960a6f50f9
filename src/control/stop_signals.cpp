#include "control/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/stop_request.h"

namespace listener {

void watchStopSignals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
    // One the listener was started with ignored (nohup's SIGHUP, a shell's
    // SIGINT for a background job) stays ignored: a blocked signal would
    // still be queued for sigwait.
    struct sigaction was {};
    if (sigaction(number, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaddset(&stopping, number);
  }
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  // Taken one by one on a thread of its own, so that what a stop runs is
  // ordinary code, not a signal handler's.
  std::thread([stopping] {
    for (;;) {
      int number = 0;
      if (sigwait(&stopping, &number) != 0) continue;
      if (requestStop()) continue;
      // Asked again: the default action, at once.
      signal(number, SIG_DFL);
      sigset_t again;
      sigemptyset(&again);
      sigaddset(&again, number);
      pthread_sigmask(SIG_UNBLOCK, &again, nullptr);
      raise(number);
    }
  }).detach();
}

}  // namespace listener
