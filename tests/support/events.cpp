#include "support/events.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace listener::test {

std::string finalTexts(const std::vector<std::string>& lines) {
  std::string finals;
  for (const auto& line : lines) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << line;
    if (event.is_object() && event.value("type", "") == "final") finals += event.value("text", "") + " ";
  }
  return finals;
}

std::vector<std::string> storeContents(const std::string& store) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  if (!fs::exists(store)) return names;
  for (const auto& item : fs::directory_iterator(store)) {
    if (item.path().filename() != ".lock") names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

LoopbackSocket::LoopbackSocket(bool listening) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && listen(fd_, 4) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("no loopback socket");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { close(fd_); }

int closedLoopbackPort() { return LoopbackSocket(false).port(); }

}  // namespace listener::test
