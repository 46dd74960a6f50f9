// The real binary's preparation: a missing model that cannot be fetched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/events.h"
#include "support/process.h"

namespace listener {
namespace {

using test::Launch;
using test::runProgram;
using test::TempDir;

TEST(PreparationE2E, AModelThatCannotBeFetchedEndsTheRun) {
  TempDir dataHome, dataDirs;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort());
  for (const auto& args : {std::vector<std::string>{test::listenBinary()},
                           std::vector<std::string>{test::listenBinary(), "--file", "missing.wav"}}) {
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
    EXPECT_EQ(test::storeContents(dataHome / "listen/models"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace listener
