// The event stream: the single writer of standard output.
//
// Every event goes out as one line: the JSON text, then a line feed, written
// unbuffered and whole under one lock so that lines from different threads
// never mix. A line is written whole or ends the stream: a non-blocking
// standard output is waited on while full, a full disk is tried again for
// ten seconds, and a descriptor that still refuses a line (whole or in part)
// ends the process at once with status 1, since the host's record of the run
// is broken. A host that closed its end reads nothing more: lines are then
// dropped, and the run goes on to its end.
// Every function here may be called from any thread at any time.
#pragma once

#include <string_view>

#include "output/event.h"

namespace listener {

// Makes the output handle and its lock now rather than on first use: the last
// line may have to be written when memory has run out. Called once at start.
void prepareOutput();

// Writes one event as one line. An event without a JSON form, or a line for
// a host that closed its end, is dropped silently.
void emit(const Event& event);

// Writes `event` as the last line: nothing is written after it, whatever
// other threads emit before the process ends.
void emitLast(const Event& event);

// Writes the fixed last line for when memory has run out, made without
// allocating.
void emitOutOfMemory() noexcept;

}  // namespace listener
