// Reading the listener's output and what it leaves on disk, the same way in
// every test.
#pragma once

#include <string>
#include <vector>

namespace listener::test {

// The texts of the "final" events among `lines`, each followed by a space. A
// line that is not a JSON object fails the calling test.
std::string finalTexts(const std::vector<std::string>& lines);

// The names in a model store folder other than its lock file (installed
// models and leftovers), sorted; none when the folder does not exist.
std::vector<std::string> storeContents(const std::string& store);

// A TCP socket of this process on 127.0.0.1, at a port the system chose,
// closed when the owner goes. Once closed, its port has nothing listening.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
int closedLoopbackPort();

}  // namespace listener::test
