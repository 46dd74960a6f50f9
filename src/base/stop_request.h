// The request to end the run early, made when the process is asked to stop
// (a host quitting, a terminal closing): once made, it stays made. The parts
// that take time look at it: a download gives up, a file is read no further,
// the microphone stops as at the end of standard input. Every function here
// may be called from any thread.
#pragma once

#include <functional>

namespace listener {

// Makes the request; only the first call does anything. Returns whether
// this call made it.
bool requestStop();

// Whether the request has been made.
bool stopRequested() noexcept;

// Runs `then` once the request is made: at once, on this thread, when it
// already was; otherwise on the thread that makes it. `then` must not wait.
void whenStopRequested(std::function<void()> then);

}  // namespace listener
