#include "support/https_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace listener::testing {

HttpsServer::HttpsServer(const std::string& folder, const std::string& hostName) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string script = std::string(LISTEN_SOURCE_DIR) + "/tests/support/https_server.py";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execlp("python3", "python3", script.c_str(), "--dir", folder.c_str(), "--certs",
           certs_.path().c_str(), "--host-name", hostName.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the HTTPS server did not start");
  }
  port_ = std::stoi(line);
}

HttpsServer::~HttpsServer() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string HttpsServer::url(const std::string& mode) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/";
}

}  // namespace listener::testing
