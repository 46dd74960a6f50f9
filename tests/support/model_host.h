// The speech model's real download address, served on this machine. The
// host is a network and mount namespace of the test's own, in which the
// catalogue's host name resolves to 127.0.0.1, an HTTPS server answers on
// port 443 from the tests' copy of the model files are heard with
// (scripts/models) with a certificate of a throw-away authority, and that
// authority is the only one trusted. The
// listener runs inside it as it is, with no setting of its own changed.
// Making the namespaces needs root, and a root folder that is a mount point
// (a container's is; a plain chroot's is not). The server stops when the
// object goes, and dies with the test process whatever ends it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "support/process.h"

namespace listener::test {

class ModelHost {
 public:
  // Whether this machine lets a test make the namespaces, and if not, why
  // not, as the tools that make them said it. Asked once per process.
  static const Status& available();

  // `certificateHost`: the name the server's certificate is made for; empty
  // for the catalogue's own host.
  explicit ModelHost(const std::string& certificateHost = "");
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  // How the server answers from now on: a mode of tests/support/https_server.py
  // ("files", "corrupt", "short", "stall", "redirect-http", "slow").
  void answer(const std::string& mode) const;

  // `launch`, run inside the namespace. Paths in it must be absolute.
  Launch inside(Launch launch) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace listener::test
