#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace listener::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
};

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Feeds `input` to the child, drains its output and waits for it to end.
Outcome collect(pid_t pid, int outFd, int errFd, int inFd, std::string input,
                std::optional<std::chrono::milliseconds> closeInputAfter,
                const std::function<bool()>& closeInputWhen, const std::vector<Launch::Signal>& signals,
                std::chrono::milliseconds timeout) {
  Outcome outcome;
  size_t signalled = 0;
  const auto start = Clock::now();
  size_t written = 0;
  const bool keepInputOpen = closeInputAfter.has_value() || closeInputWhen != nullptr;
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  while (outFd >= 0 || errFd >= 0) {
    const auto elapsed = Clock::now() - start;
    if (elapsed > timeout) {
      outcome.timedOut = true;
      // With whatever it started, which may hold the pipes.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    if (inFd >= 0 && written == input.size() &&
        (!keepInputOpen || (closeInputAfter && elapsed >= *closeInputAfter) ||
         (closeInputWhen && closeInputWhen()))) {
      closeFd(inFd);
    }
    if (signalled < signals.size() && signals[signalled].when(outcome.out)) kill(pid, signals[signalled++].number);
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0 && written < input.size()) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, 20) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) closeFd(inFd);
        continue;
      }
      char buffer[65536];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == outFd ? outcome.out : outcome.err;
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        closeFd(fds[i].fd == outFd ? outFd : errFd);
      }
    }
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.peakKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace

std::vector<std::string> Outcome::lines() const {
  std::vector<std::string> result;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

std::optional<std::string> Outcome::firstLine() const {
  const auto all = lines();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void tieToParent(int parent) {
  // std::system, which another thread of the test may be running, ignores
  // SIGINT and SIGQUIT in the whole process while it waits: a child forked
  // then would keep them ignored. Every child starts with the default actions.
  for (const int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
  setpgid(0, 0);
  // The signal comes when the thread that forked ends, or the whole process
  // does, by any means; a parent that ended before this line sent none, and
  // left this child to another.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

Outcome runInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  Pipe out, err;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    tieToParent(parent);
    dup2(out.write, STDOUT_FILENO);
    dup2(err.write, STDERR_FILENO);
    body();
    _exit(0);
  }
  close(out.write);
  close(err.write);
  return collect(pid, out.read, err.read, -1, {}, std::nullopt, nullptr, {}, timeout);
}

std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

Outcome runProgram(const Launch& launch) {
  // Everything the child needs is made before the fork: between fork and exec
  // it may only make async-signal-safe calls, since other threads of the test
  // may hold the allocator's lock at the moment of the fork.
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries = environmentWith(launch.env);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* workdir = launch.workdir ? launch.workdir->c_str() : nullptr;

  Pipe out, err, in;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    tieToParent(parent);
    dup2(in.read, STDIN_FILENO);
    dup2(out.write, STDOUT_FILENO);
    dup2(err.write, STDERR_FILENO);
    if (workdir != nullptr && chdir(workdir) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out.write);
  close(err.write);
  close(in.read);
  return collect(pid, out.read, err.read, in.write, launch.input.value_or(""),
                 launch.input ? launch.closeInputAfter
                              : std::optional(launch.closeInputAfter.value_or(launch.timeout)),
                 launch.closeInputWhen, launch.signals, launch.timeout);
}

std::vector<Outcome> runPrograms(const std::vector<Launch>& launches) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  std::vector<Outcome> outcomes(launches.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next++) < launches.size();) outcomes[i] = runProgram(launches[i]);
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < std::min<size_t>(static_cast<size_t>(std::max(cores, 1)), launches.size()); ++i) {
    workers.emplace_back(work);
  }
  work();
  for (auto& worker : workers) worker.join();
  return outcomes;
}

Started startServer(const std::vector<std::string>& argv) {
  Pipe out;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Started started;
  const pid_t parent = getpid();
  started.pid = fork();
  if (started.pid == 0) {
    tieToParent(parent);
    dup2(out.write, STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out.write);
  char c;
  while (read(out.read, &c, 1) == 1 && c != '\n') started.firstLine.push_back(c);
  close(out.read);
  return started;
}

void stopProcess(int pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);  // in case it had not made its group yet
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string listenBinary() {
  if (const char* path = std::getenv("LISTEN_BINARY")) return path;
  return LISTEN_BINARY_PATH;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "listen-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

CapturedOutput::CapturedOutput() {
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  file_ = memfd_create("captured-output", MFD_CLOEXEC);
  if (saved_ < 0 || file_ < 0 || dup2(file_, STDOUT_FILENO) < 0) throw std::runtime_error("capture standard output");
}

CapturedOutput::~CapturedOutput() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  close(file_);
}

std::vector<std::string> CapturedOutput::lines() const {
  Outcome written;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(file_, chunk, sizeof chunk, at);
    if (n <= 0) break;
    written.out.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return written.lines();
}

}  // namespace listener::test
