// A real sound server for live-mode tests: a PulseAudio daemon, or PipeWire
// with its PulseAudio service (pipewire, wireplumber and pipewire-pulse, on a
// D-Bus session bus of their own), as today's desktops run it. Either has a
// private runtime folder, the PulseAudio protocol on a socket of its own, and
// a pipe source as the default microphone, fed from the test in real time.
// Every process started is stopped, with whatever it started, when the object
// goes, and dies with the test process whatever ends it (support/process.h).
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

enum class SoundServer { kPulseAudio, kPipeWire };

// "PulseAudio" or "PipeWire", for test names and traces.
std::string nameOf(SoundServer kind);

class PulseServer {
 public:
  // `format` as sox and the pipe source name it: "s16le" or "float32le".
  PulseServer(int rate, int channels, const std::string& format = "s16le",
              SoundServer kind = SoundServer::kPulseAudio);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The variables a client needs to reach this daemon.
  std::map<std::string, std::optional<std::string>> clientEnv() const;

  // Speaks `wav` into the source in real time, on a thread of its own, once a
  // client records from it, after `delaySeconds` of quiet room noise.
  void speak(const std::string& wav, double delaySeconds);
  // Seconds since speaking began, counted in audio the source has played
  // (quiet lead included; the feed writes a little ahead) and, once all of it
  // is written, going on with the clock: a test waits on this, not on its own
  // clock, so a late start under load moves nothing.
  double spokenSeconds() const;
  // Runs `pactl` on this daemon with `arguments` (a shell's words); throws
  // when it fails. The speech source is named "mic".
  void pactl(const std::string& arguments) const;
  // Kills the server's processes (the "server went away" case).
  void kill();
  // The process clients talk to: the daemon, or PipeWire's PulseAudio service.
  pid_t pid() const { return pids_.empty() ? -1 : pids_.back(); }

 private:
  // Starts `argv` with the server's environment; its pid joins pids_.
  void spawn(const std::vector<std::string>& argv);
  // Waits until `path` exists; throws when a server process ended first.
  void waitFor(const std::string& path);
  void startPulseAudio();
  void startPipeWire();

  TempDir dir_;
  std::vector<pid_t> pids_;  // stopped in reverse order
  std::map<std::string, std::string> env_;  // the server processes'
  std::string socket_;                      // the PulseAudio protocol's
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
