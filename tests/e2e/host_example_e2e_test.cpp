// The host example of examples/ against the real binary: a recording, and the
// test's sound server stopped the way the example stops the listener.
#include <gtest/gtest.h>


#include "support/process.h"
#include "support/pulse_server.h"
#include "support/speech_data.h"

namespace listener {
namespace {

using test::Launch;

const std::string kClip = test::librivoxClip("0930");  // "he might even have been made amiable himself"

Launch host(std::vector<std::string> arguments) {
  Launch launch{.argv = {"/usr/bin/python3", std::string(LISTEN_SOURCE_DIR) + "/examples/host.py", "--listen",
                         test::listenBinary()}};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  return launch;
}

// The finals the host showed: lines "[mm:ss.ss] words", as their words.
std::vector<std::string> shownFinals(const test::Outcome& outcome) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> finals;
  for (const auto& line : outcome.lines()) {
    const bool shaped = line.size() > 11 && line[0] == '[' && isDigit(line[1]) && isDigit(line[2]) && line[3] == ':' &&
                        isDigit(line[4]) && isDigit(line[5]) && line[6] == '.' && isDigit(line[7]) &&
                        isDigit(line[8]) && line.compare(9, 2, "] ") == 0;
    if (shaped) finals.push_back(line.substr(11));
  }
  return finals;
}

TEST(HostExampleE2E, ShowsTheFinalsOfARecordingWithTheirTimes) {
  const auto outcome = test::runProgram(host({"--file", kClip}));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto finals = shownFinals(outcome);
  ASSERT_EQ(finals.size(), 1u) << outcome.out;
  EXPECT_LE(test::wordErrorRate(test::words("he might even have been made amiable himself"), test::words(finals[0])),
            0.25)
      << finals[0];
  // A file's utterances come out whole: no partial before the final.
  EXPECT_EQ(outcome.out.find("... "), std::string::npos) << outcome.out;

  const auto missing = test::runProgram(host({"--file", "/nonexistent.wav"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("listen: Couldn't read /nonexistent.wav: No such file or directory"), std::string::npos)
      << missing.err;
}

TEST(HostExampleE2E, StopsALiveListenerByClosingItsInput) {
  test::PulseServer server(16000, 1);
  server.speak(kClip, 0.5);
  // The user presses Enter (here: the host's input ends) a second after the
  // sentence was spoken.
  const double seconds = 0.5 + static_cast<double>(test::readWavSamples(kClip).size()) / 16000 + 1;
  auto launch = host({});
  launch.env = server.clientEnv();
  launch.input = std::nullopt;
  launch.closeInputWhen = [&server, seconds] { return server.spokenSeconds() >= seconds; };
  const auto outcome = test::runProgram(launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(outcome.timedOut);
  std::string heard;
  for (const auto& final : shownFinals(outcome)) heard += final + " ";
  EXPECT_LE(test::wordErrorRate(test::words("he might even have been made amiable himself"), test::words(heard)), 0.25)
      << outcome.out;
}

}  // namespace
}  // namespace listener
