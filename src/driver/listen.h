// The process: its entry, its preparation, and its every end.
//
// `Listen::main` runs the driver on a thread of its own; the process ends
// from inside the run, through `exitProcess` after a complete transcription
// or through `fail`, never by returning from main.
#pragma once

#include <string>

#include "driver/command_line.h"

namespace listener {

// Makes the process safe to run before anything else happens: descriptors 0
// and 1 are opened on /dev/null when closed (so no file opened later takes
// their numbers and receives event lines), standard error goes to /dev/null
// (libraries have nowhere to write), SIGPIPE is ignored (a host that closed
// standard output must not kill the listener by signal; SIGXFSZ likewise),
// SIGTERM, SIGHUP and SIGINT stop the run as its input's end would, the
// output is made
// ready for a last line written when memory has run out, and an uncaught
// exception or a library's exit() ends the run with an "error" event and
// status 1 rather than silently.
void prepareProcess();

// Writes an "error" event with `message` as the last line, then ends the
// process with status 1 at once, without running static destructors while
// other threads still run. Any thread.
[[noreturn]] void fail(const std::string& message);

// `fail` for when memory has run out: the fixed last line, made without
// allocating.
[[noreturn]] void failOutOfMemory() noexcept;

// Ends the process with `status` at once. Every event is already on standard
// output (nothing is buffered), so there is nothing to flush.
[[noreturn]] void exitProcess(int status);

struct Listen {
  Listen() = delete;
  // Runs the driver over the real platform; returns only if it ever did.
  static void main(const CommandLine& commandLine);
};

}  // namespace listener
