#include "support/pulse_server.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace listener::test {

std::string nameOf(SoundServer kind) { return kind == SoundServer::kPipeWire ? "PipeWire" : "PulseAudio"; }

PulseServer::PulseServer(int rate, int channels, const std::string& format, SoundServer kind)
    : rate_(rate), channels_(channels), format_(format) {
  signal(SIGPIPE, SIG_IGN);  // a daemon killed by a test must not take the feeder with it
  const std::string runtime = dir_ / "runtime";
  mkdir(runtime.c_str(), 0700);
  env_ = {{"HOME", dir_.path()}, {"XDG_RUNTIME_DIR", runtime}};
  try {
    if (kind == SoundServer::kPipeWire) {
      startPipeWire();
    } else {
      startPulseAudio();
    }
  } catch (...) {
    kill();
    throw;
  }
}

void PulseServer::spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries = environmentWith({env_.begin(), env_.end()});
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    tieToParent(parent);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork");
  pids_.push_back(pid);
}

void PulseServer::waitFor(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return;
    for (auto pid = pids_.begin(); pid != pids_.end(); ++pid) {
      if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
        pids_.erase(pid);  // reaped: its number may soon be another's
        throw std::runtime_error("a sound server process ended at start");
      }
    }
    usleep(10000);
  }
  throw std::runtime_error("the sound server did not make " + path);
}

void PulseServer::startPulseAudio() {
  env_["PULSE_RUNTIME_PATH"] = dir_ / "runtime";
  socket_ = dir_ / "native";
  const std::string native = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
  const std::string pipe = "module-pipe-source source_name=mic file=" + (dir_ / "mic") + " format=" + format_ +
                           " rate=" + std::to_string(rate_) + " channels=" + std::to_string(channels_);
  spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
         "--system=no", "-L", native, "-L", pipe});
  // Ready once both the socket and the source's pipe exist.
  waitFor(socket_);
  waitFor(dir_ / "mic");
}

void PulseServer::startPipeWire() {
  // WirePlumber, the session manager, reads a configuration folder of the
  // test's own on top of the system's: there its Bluetooth monitor is off, for
  // it needs the login service's seat folders, which a container or a chroot
  // lacks (and without which WirePlumber ends at once).
  const std::string config = dir_ / "config";
  std::filesystem::create_directories(config + "/wireplumber/bluetooth.lua.d");
  std::ofstream(config + "/wireplumber/bluetooth.lua.d/80-no-bluetooth.lua") << "bluez_monitor.enabled = false\n";
  env_["XDG_CONFIG_HOME"] = config;
  // It also needs a D-Bus session bus.
  const std::string bus = dir_ / "bus";
  spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus});
  waitFor(bus);
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
  spawn({"pipewire"});
  waitFor(dir_ / "runtime/pipewire-0");
  spawn({"wireplumber"});
  spawn({"pipewire-pulse"});
  socket_ = dir_ / "runtime/pulse/native";
  waitFor(socket_);
  pactl("load-module module-pipe-source source_name=mic file=" + (dir_ / "mic") + " format=" + format_ +
        " rate=" + std::to_string(rate_) + " channels=" + std::to_string(channels_));
  waitFor(dir_ / "mic");
  // The session manager makes the new source the default once it has seen it;
  // until it has, asking for it fails too (on a busy machine, for a while).
  for (int i = 0; i < 500; ++i) {
    const std::string server = "PULSE_SERVER=unix:" + socket_;
    if (std::system((server + " pactl get-default-source 2>/dev/null | grep -qx mic").c_str()) == 0) return;
    [[maybe_unused]] const int refused =
        std::system((server + " pactl set-default-source mic >/dev/null 2>&1").c_str());
    usleep(10000);
  }
  throw std::runtime_error("the pipe source did not become the default");
}

PulseServer::~PulseServer() {
  // The daemon first: a source nobody records from stops reading its pipe,
  // and the speaker's writes fail only once the daemon is gone.
  kill();
  if (speaker_.joinable()) speaker_.join();
}

void PulseServer::kill() {
  progress_->daemonGone = true;
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) stopProcess(*pid);
  pids_.clear();
}

std::map<std::string, std::optional<std::string>> PulseServer::clientEnv() const {
  return {{"PULSE_SERVER", "unix:" + socket_}, {"PULSE_RUNTIME_PATH", dir_ / "runtime"}, {"HOME", dir_.path()}};
}

// The feed stays this far ahead of real time. PipeWire's pipe source plays
// a block of zeros whenever it finds the pipe short of a whole period (a
// click, and a delay that stays), so a writer that kept exact time would
// leave it short whenever its thread woke a moment late, as it does on a
// busy machine.
constexpr double kFeedLead = 0.1;

void PulseServer::speak(const std::string& wav, double delaySeconds) {
  // Quiet room noise, then the speech, in the source's format.
  const std::string raw = dir_ / "speech.raw";
  const std::string format = " -t raw -r " + std::to_string(rate_) + " -c " + std::to_string(channels_) +
                             (format_ == "float32le" ? " -e floating-point -b 32" : " -e signed-integer -b 16");
  const std::string command = "(sox -R -q -n" + format + " - synth " + std::to_string(delaySeconds) +
                              " whitenoise vol 0.002; sox -q " + wav + format + " -) > " + raw + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
  std::ifstream in(raw, std::ios::binary);
  std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frameBytes = static_cast<size_t>(channels_) * (format_ == "float32le" ? 4 : 2);
  const std::string fifo = dir_ / "mic";
  const std::string waitForListener =
      "PULSE_SERVER=unix:" + socket_ + " pactl list short source-outputs 2>/dev/null | grep -q .";
  const double bytesPerSecond = static_cast<double>(rate_) * static_cast<double>(frameBytes);
  speaker_ = std::thread([=, progress = progress_, audio = std::move(audio)] {
    // Audio starts once the listener records, as a microphone's would.
    for (int i = 0; i < 500 && !progress->daemonGone && std::system(waitForListener.c_str()) != 0; ++i) {
      usleep(20000);
    }
    // Opened without blocking: once the daemon is gone the pipe has no
    // reader, and the open would wait for one forever.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      progress->endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The pipe holds the lead and as much again.
    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(2 * kFeedLead * bytesPerSecond) + 65536);
    const size_t chunk = (PIPE_BUF / frameBytes) * frameBytes;  // whole frames, written at once
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < audio.size(); at += chunk) {
      const size_t n = std::min(chunk, audio.size() - at);
      if (write(fd, audio.data() + at, n) < 0) break;  // the daemon is gone
      const double end = static_cast<double>(at + n) / bytesPerSecond;
      std::this_thread::sleep_until(start + std::chrono::duration<double>(end - kFeedLead));
      // What the source has played by now; the lead is still in the pipe.
      progress->written = std::max(0.0, end - kFeedLead);
    }
    close(fd);
    progress->endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  });
}

void PulseServer::pactl(const std::string& arguments) const {
  const std::string command = "PULSE_SERVER=unix:" + socket_ + " pactl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
}

double PulseServer::spokenSeconds() const {
  const auto ended = progress_->endedAt.load();
  const double written = progress_->written;
  if (ended == 0) return written;
  const auto since = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ended));
  return written + std::chrono::duration<double>(since).count();
}

}  // namespace listener::test
