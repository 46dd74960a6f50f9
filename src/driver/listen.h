// The process entry and the driver.
//
// `Listen::main` runs `run` on a thread of its own; the main thread only waits.
// Every path through `run` ends the process itself: with status 0 after a
// completed transcription, with status 1 through `fail`.
#pragma once

#include "platform/platform.h"


namespace listener {

// Makes the process safe to run before anything else happens: descriptors 0
// and 1 are opened on /dev/null when closed (so no file opened later takes
// their numbers and receives event lines), standard error goes to /dev/null
// (libraries have nowhere to write), SIGPIPE is ignored (a host that closed
// standard output must not kill the listener by signal), and an uncaught
// exception or a library's exit() ends the run with an "error" event and
// status 1 rather than silently.
void prepareProcess();

// The driver: prepares the recognizer, then transcribes a file or the
// microphone over `platform`. Never returns.
[[noreturn]] void run(Platform& platform);

struct Listen {
  Listen() = delete;
  // Awaits `run` over the real platform; returns only if it ever did.
  static void main();
};

}  // namespace listener
