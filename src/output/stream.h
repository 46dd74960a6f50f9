// The event stream: the single writer of standard output.
//
// Every event goes out through `emit` or `fail`, each as one line: the JSON
// text, then a line feed, written unbuffered under `outLock` so that lines from
// different threads never mix. Both may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "output/event.h"

namespace listener {

// The unbuffered handle on standard output: every write reaches descriptor 1
// when it is made.
class OutputHandle {
 public:
  explicit OutputHandle(int fd) : fd_(fd) {}
  OutputHandle(const OutputHandle&) = delete;
  OutputHandle& operator=(const OutputHandle&) = delete;

  // Writes all of `data`, going on after partial writes and EINTR. Returns
  // false when the descriptor refused it (the host closed its end, say); what
  // was not written is then lost.
  bool write(const char* data, size_t size);

 private:
  const int fd_;
};

// Process-wide, created on first use (thread-safe), never destroyed.
OutputHandle& out();
std::mutex& outLock();

// Writes one event as one line. An event without a JSON form, or a failed
// write, is dropped silently. After `fail` has written its line, nothing more
// is written.
void emit(const Event& event);

// Writes an "error" event with `message`, then ends the process with status 1
// at once, without running static destructors while other threads still run.
[[noreturn]] void fail(const std::string& message);

// `fail` for when memory has run out: writes a fixed "error" line, made
// without allocating, and ends the process with status 1.
[[noreturn]] void failOutOfMemory() noexcept;

// Ends the process with `status` at once. Every event is already on standard
// output (nothing is buffered), so there is nothing to flush.
[[noreturn]] void exitProcess(int status);

}  // namespace listener
