#include "support/model_host.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/speech/model_store.h"

namespace listener::test {
namespace {

// "https://HOST/PATH" of the catalogue's English model for files, the one
// a file's run downloads.
struct Address {
  std::string host, path;
};

Address catalogueAddress() {
  const std::string url(catalogueEntry("en-US", Engine::kWhisper)->baseUrl);
  const auto hostStart = url.find("://") + 3;
  const auto pathStart = url.find('/', hostStart);
  return {url.substr(hostStart, pathStart - hostStart), url.substr(pathStart)};
}

}  // namespace

const Status& ModelHost::available() {
  static const Status status = []() -> Status {
    // What the host's start does, on a file bound over itself.
    const auto tried = runProgram(Launch{
        .argv = {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 "ip link set lo up && mount --bind /etc/hosts /etc/hosts"},
        .timeout = std::chrono::milliseconds(30000)});
    if (tried.status == 0) return success();
    std::string reason = tried.err.substr(0, tried.err.find_last_not_of("\n") + 1);
    if (reason.empty()) reason = "exit status " + std::to_string(tried.status);
    if (geteuid() != 0) reason = "not root (" + reason + ")";
    return Error{"can't serve the model's address in a namespace: " + reason};
  }();
  return status;
}

ModelHost::ModelHost(const std::string& certificateHost) {
  const auto address = catalogueAddress();
  const std::string host = certificateHost.empty() ? address.host : certificateHost;
  const std::string server = std::string(LISTEN_SOURCE_DIR) + "/tests/support/https_server.py";
  const std::string certs = dir_.path();
  std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost " << address.host << "\n";
  // Inside the new namespaces: loopback up, the certificates made, the
  // host name and the trusted authorities replaced for this namespace only.
  const std::string script =
      "set -e; ip link set lo up;"
      " python3 '" + server + "' --certs '" + certs + "' --host-name '" + host + "' --certificates-only;"
      " mount --bind '" + certs + "/hosts' /etc/hosts;"
      " mount --bind '" + certs + "/ca.pem' /etc/ssl/certs/ca-certificates.crt;"
      " exec python3 '" + server + "' --dir '" + std::string(LISTEN_SOURCE_DIR) + "/.models/whisper-tiny.en' --certs '" + certs +
      "' --host-name '" + host + "' --port 443 --prefix '" + address.path + "' --answer-file '" + certs +
      "/answer'";
  // The server prints its port once it listens.
  const auto started =
      startServer({"unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
  pid_ = started.pid;
  if (started.firstLine != "443") {
    stopProcess(pid_);
    throw std::runtime_error("the model host did not start");
  }
}

ModelHost::~ModelHost() { stopProcess(pid_); }

void ModelHost::answer(const std::string& mode) const { std::ofstream(dir_ / "answer") << mode << "\n"; }

Launch ModelHost::inside(Launch launch) const {
  launch.argv.insert(launch.argv.begin(),
                     {"/usr/bin/nsenter", "--target", std::to_string(pid_), "--net", "--mount", "--"});
  return launch;
}

}  // namespace listener::test
