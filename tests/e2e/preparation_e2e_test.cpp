// The real binary's preparation: a missing model that cannot be fetched.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace listener {
namespace {

using testing::Launch;
using testing::runProgram;
using testing::TempDir;

// A loopback port with nothing listening on it.
int closedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

TEST(PreparationE2E, AModelThatCannotBeFetchedEndsTheRun) {
  TempDir dataHome, dataDirs;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const auto& args : {std::vector<std::string>{testing::listenBinary()},
                           std::vector<std::string>{testing::listenBinary(), "--file", "missing.wav"}}) {
    const auto outcome = runProgram(Launch{
        .argv = args,
        .env = {{"XDG_DATA_HOME", dataHome.path()}, {"XDG_DATA_DIRS", dataDirs.path()},
                {"https_proxy", proxy}, {"HTTPS_PROXY", proxy}, {"LANG", "en_US.UTF-8"}}});
    const auto lines = outcome.lines();
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    EXPECT_EQ(lines[0], R"({"type":"status","text":"Getting the speech model ready"})");
    const auto error = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(error.at("type"), "error");
    EXPECT_EQ(error.at("message").get<std::string>().rfind("Couldn't get the speech model: ", 0), 0u)
        << lines[1];
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "");
    // Nothing of a model is left in the store.
    const auto store = std::filesystem::path(dataHome.path()) / "listen/models";
    for (const auto& item : std::filesystem::directory_iterator(store)) {
      EXPECT_EQ(item.path().filename(), ".lock");
    }
  }
}

}  // namespace
}  // namespace listener
