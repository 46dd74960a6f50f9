// A real HTTPS server on 127.0.0.1, serving a folder with a certificate of a
// throw-away certificate authority (tests/support/https_server.py). It stops
// when the object goes, and dies with the test process whatever ends it.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/process.h"

namespace listener::test {

class HttpsServer {
 public:
  // Serves `folder`; the certificate names `hostName`.
  explicit HttpsServer(const std::string& folder, const std::string& hostName = "127.0.0.1");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT/MODE/", where MODE is one of the script's.
  std::string url(const std::string& mode) const;
  std::string caFile() const { return certs_ / "ca.pem"; }

 private:
  TempDir certs_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace listener::test
