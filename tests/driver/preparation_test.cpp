// The driver's preparation of the recognizer, against a fake speech service.
#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/listen.h"
#include "support/fake_speech.h"
#include "support/process.h"

namespace listener {
namespace {

using testing::FakeSpeechService;

struct Case {
  const char* name;
  std::function<void(FakeSpeechService&)> setUp;
  const char* lang;
  std::vector<std::string> calls;       // made, in order, up to the mode switch
  std::vector<std::string> firstLines;  // exact lines before the file error, if any
  std::optional<std::string> lastLine;  // exact last line; none: the file error
};

TEST(Preparation, FollowsItsStepsAndReportsEachFailure) {
  const Case cases[] = {
      {"unavailable", [](auto& s) { s.available = false; }, "de_DE.UTF-8",
       {"isAvailable"}, {},
       R"({"type":"error","message":"This computer can't transcribe on device."})"},
      {"current locale supported", [](auto& s) { s.supported = {"de_DE.UTF-8", "en_US"}; },
       "de_DE.UTF-8",
       {"isAvailable", "supportedLocale de_DE.UTF-8", "assetInstallationRequest resolved de_DE.UTF-8",
        "makeAnalyzer"},
       {}, std::nullopt},
      {"fallback to en_US", [](auto& s) { s.supported = {"en_US"}; }, "fr_FR",
       {"isAvailable", "supportedLocale fr_FR", "supportedLocale en_US",
        "assetInstallationRequest resolved en_US", "makeAnalyzer"},
       {}, std::nullopt},
      {"no locale", [](auto&) {}, "fr_FR",
       {"isAvailable", "supportedLocale fr_FR", "supportedLocale en_US"}, {},
       R"({"type":"error","message":"No speech model for this language."})"},
      {"request fails", [](auto& s) { s.supported = {"en_US"}; s.requestFailure = Error{"disk on fire"}; },
       "en_US", {"isAvailable", "supportedLocale en_US", "assetInstallationRequest resolved en_US"}, {},
       R"({"type":"error","message":"Couldn't get the speech model: disk on fire"})"},
      {"download fails",
       [](auto& s) { s.supported = {"en_US"}; s.modelMissing = true; s.installFailure = Error{"en-us.lm.bin: checksum mismatch"}; },
       "en_US",
       {"isAvailable", "supportedLocale en_US", "assetInstallationRequest resolved en_US",
        "downloadAndInstall"},
       {R"({"type":"status","text":"Getting the speech model ready"})"},
       R"({"type":"error","message":"Couldn't get the speech model: en-us.lm.bin: checksum mismatch"})"},
      {"model installed first", [](auto& s) { s.supported = {"en_US"}; s.modelMissing = true; },
       "en_US",
       {"isAvailable", "supportedLocale en_US", "assetInstallationRequest resolved en_US",
        "downloadAndInstall", "makeAnalyzer"},
       {R"({"type":"status","text":"Getting the speech model ready"})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = testing::runInChild([&] {
      setenv("LANG", c.lang, 1);
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      static const char* argv[] = {"listen", "--file", "/nonexistent/x.wav"};
      recordArguments(3, argv);
      FakeSpeechService speech;
      c.setUp(speech);
      Platform platform{speech, makePulseAudioEngine};
      run(platform);
    });
    EXPECT_EQ(outcome.status, 1);
    testing::Outcome errors;
    errors.out = outcome.err;
    auto calls = errors.lines();
    const auto switchAt = std::find(calls.begin(), calls.end(), "makeAnalyzer");
    if (switchAt != calls.end()) calls.erase(switchAt + 1, calls.end());
    EXPECT_EQ(calls, c.calls);

    auto lines = outcome.lines();
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, c.firstLines);
    if (c.lastLine) {
      EXPECT_EQ(last, *c.lastLine);
    } else {
      EXPECT_EQ(last.rfind(R"({"type":"error","message":"Couldn't read \/nonexistent\/x.wav: )", 0), 0u) << last;
    }
  }
}

}  // namespace
}  // namespace listener
