// Helpers that run code or the real binary in a child process and collect
// what it wrote and how it ended. Every child they start dies with the test
// process, whatever ends it (a failed assertion, a crash, a kill), so that no
// server outlives a test and holds the test runner's output open. Each call
// may come from any thread; a child is owned by the thread that started it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace listener::test {

struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when the child was killed
  int signal = 0;   // the signal that killed it, if any
  bool timedOut = false;
  long peakKiB = 0;  // the child's peak resident memory

  std::vector<std::string> lines() const;  // `out` split at line feeds
  // The first line, absent when there is none: for checks that fail as a
  // test failure, not a crash, on a run that wrote nothing.
  std::optional<std::string> firstLine() const;
};

struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program to execute
  // Variables set (or, with no value, removed) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> workdir;
  // Standard input: these bytes, then end of file; none leaves it an open pipe
  // that closes when `closeInputAfter` elapses (or at the end).
  std::optional<std::string> input = std::string();
  std::optional<std::chrono::milliseconds> closeInputAfter;
  // Or it closes once this returns true (asked every 20 ms): when the test's
  // speech has been spoken, say, however late the machine's load made it.
  std::function<bool()> closeInputWhen;
  // Signals sent to the child, one after the other, each once its `when`
  // returns true for the standard output read so far (asked every 20 ms).
  struct Signal {
    int number;
    std::function<bool(const std::string& out)> when;
  };
  std::vector<Signal> signals;
  std::chrono::milliseconds timeout{120000};
};

// Runs `body` in a forked child with standard output and error captured.
// When `body` returns, the child exits with status 0.
Outcome runInChild(const std::function<void()>& body,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// Runs a program to completion (or the timeout, then kills it and every
// process it started).
Outcome runProgram(const Launch& launch);

// This process's environment with `changes` made (a variable with no value
// is removed), as "NAME=value" entries: made before a fork, since the child
// of a process with other threads may only make async-signal-safe calls
// before its exec.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes);
// Runs each launch as runProgram does, as many at once as this process has
// cores; the outcomes come in the order of the launches.
std::vector<Outcome> runPrograms(const std::vector<Launch>& launches);

// A server started in the background: its pid, and the first line it printed
// on standard output (empty when it ended before a whole line). Servers print
// one once they are ready.
struct Started {
  int pid = -1;
  std::string firstLine;
};
Started startServer(const std::vector<std::string>& argv);
// Kills and reaps a process started here, and every process it started;
// nothing for a pid of -1.
void stopProcess(int pid);

// For a child between fork and exec, with the pid of the process that forked
// it: makes it the leader of a process group of its own (which stopProcess
// kills whole), gives it the default action for the signals that stop a
// program, and has the kernel kill it when the forking thread ends.
// Async-signal-safe; ends the child at once when the parent is already gone.
void tieToParent(int parent);

// This process's standard output, sent to a file of its own while the object
// lives: what code under test writes with `emit`, kept apart from the test
// runner's own output.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // The lines written so far.
  std::vector<std::string> lines() const;

 private:
  int saved_ = -1;  // standard output as it was
  int file_ = -1;
};

// The path of the listener binary under test.
std::string listenBinary();

// A fresh empty directory, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace listener::test
