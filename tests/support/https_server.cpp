#include "support/https_server.h"

#include <stdexcept>

namespace listener::test {

HttpsServer::HttpsServer(const std::string& folder, const std::string& hostName) {
  const auto started = startServer({"python3", std::string(LISTEN_SOURCE_DIR) + "/tests/support/https_server.py",
                                    "--dir", folder, "--certs", certs_.path(), "--host-name", hostName});
  pid_ = started.pid;
  if (started.firstLine.empty()) {
    stopProcess(pid_);
    throw std::runtime_error("the HTTPS server did not start");
  }
  port_ = std::stoi(started.firstLine);
}

HttpsServer::~HttpsServer() { stopProcess(pid_); }

std::string HttpsServer::url(const std::string& mode) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/";
}

}  // namespace listener::test
