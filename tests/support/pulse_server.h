// A real PulseAudio daemon for live-mode tests: private runtime folder, the
// native protocol on a socket of its own, and a pipe source as the default
// microphone, fed from the test in real time. The daemon is stopped by its
// pid when the object goes, on every exit path of a test.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace listener::test {

class PulseServer {
 public:
  // `format` as sox and the pipe source name it: "s16le" or "float32le".
  PulseServer(int rate, int channels, const std::string& format = "s16le");
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The variables a client needs to reach this daemon.
  std::map<std::string, std::optional<std::string>> clientEnv() const;

  // Speaks `wav` into the source in real time, on a thread of its own, once a
  // client records from it, after `delaySeconds` of quiet room noise.
  void speak(const std::string& wav, double delaySeconds);
  // Seconds since speaking began, counted in audio written to the source
  // (quiet lead included) and, once all of it is written, going on with the
  // clock: a test waits on this, not on its own clock, so a late start under
  // load moves nothing.
  double spokenSeconds() const;
  // Kills the daemon (the "server went away" case).
  void kill();
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int rate_, channels_;
  std::string format_;
  std::thread speaker_;
  struct Progress {
    std::atomic<double> written{0};                     // seconds of audio
    std::atomic<std::chrono::steady_clock::rep> endedAt{0};  // when the last was written
    std::atomic<bool> daemonGone{false};
  };
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

}  // namespace listener::test
