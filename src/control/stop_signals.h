// The signals that ask the listener to stop: SIGTERM (a host or a session
// quitting), SIGHUP (a terminal closing) and SIGINT (an interrupt typed at
// the terminal). The first of them makes the run's stop request, which ends
// the run as the end of its input would: live mode writes the finals of
// what was heard, file mode those of what was read, a download under way
// gives up and leaves nothing behind. A second one ends the process at once,
// as the signal's default action does.
#pragma once

namespace listener {

// Blocks the three signals in the calling thread, which every thread it
// starts later inherits, and starts the thread that takes them; a signal the
// process was started with ignored is left ignored. Called once,
// from the process's first thread before any other thread exists: a thread
// that did not block them would be killed by them instead.
void watchStopSignals();

}  // namespace listener
