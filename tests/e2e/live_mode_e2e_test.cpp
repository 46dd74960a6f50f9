// Live mode end to end: the real binary capturing a real PulseAudio daemon
// whose default source is a pipe fed with speech in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/events.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/speech_data.h"

namespace listener {
namespace {

using nlohmann::json;
using test::Launch;
using test::PulseServer;
using test::TempDir;

constexpr double kLead = 1.5;  // seconds of silence before the speech

struct Heard {
  std::vector<json> events;
  int status = -1;
  std::string err;
  bool timedOut = false;
  std::vector<std::string> lines;

  std::string finals() const { return test::finalTexts(lines); }
};

Heard heard(const test::Outcome& outcome) {
  Heard h{{}, outcome.status, outcome.err, outcome.timedOut, outcome.lines()};
  for (const auto& line : outcome.lines()) h.events.push_back(json::parse(line));
  return h;
}

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the listener against `server` (with `extraEnv` on top of what a client
// needs), writing `input` to it, and closes its standard input once
// `closeWhen` says so.
Heard listenLive(const std::function<bool()>& closeWhen, const PulseServer& server, std::string input = "",
                 const Env& extraEnv = {}) {
  Env env = server.clientEnv();
  for (const auto& [name, value] : extraEnv) env[name] = value;
  return heard(test::runProgram(Launch{.argv = {test::listenBinary()},
                                          .env = std::move(env),
                                          .input = std::move(input),
                                          .closeInputWhen = closeWhen,
                                          .timeout = std::chrono::milliseconds(180000)}));
}

// Closes standard input once the server has spoken `seconds` of audio: how
// long after the listener's start that is depends on the machine's load (the
// feed starts when the listener records), what was said before it does not.
Heard listenLive(const PulseServer& server, double seconds, std::string input = "", const Env& extraEnv = {}) {
  return listenLive([&server, seconds] { return server.spokenSeconds() >= seconds; }, server, std::move(input),
                    extraEnv);
}

double duration(const std::string& wav) { return static_cast<double>(test::readWavSamples(wav).size()) / 16000; }

// What a LibriVox clip says, as people transcribed it. The bounds below leave
// room over what live mode gets on these clips (0920: 1 error in 20 words,
// the stutter its transcript keeps; 0930: none in 8), for a word that moves
// under the sanitizers or at a lower rate; a lost sentence goes far past them.
std::string transcript(const std::string& clip) {
  for (const auto& recording : test::librivox()) {
    if (recording.path.find(clip) != std::string::npos) return recording.transcript;
  }
  ADD_FAILURE() << "no clip " << clip;
  return "";
}

// Every case runs on both servers a desktop may have: PulseAudio, and
// PipeWire with its PulseAudio service.
class LiveModeE2E : public ::testing::TestWithParam<test::SoundServer> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Two sentences with a pause between them.
    twoSentences_ = dir_->path() + "/two.wav";
    const std::string command = "sox -q " + test::librivoxClip("0920") + " -p pad 0 1.5 | sox -q - " +
                                test::librivoxClip("0930") + " " + twoSentences_;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
  static std::string twoSentences_;
};
TempDir* LiveModeE2E::dir_ = nullptr;
std::string LiveModeE2E::twoSentences_;

TEST_P(LiveModeE2E, EveryWordSpokenBeforeStdinClosesGetsItsFinal) {
  PulseServer server(16000, 1, "s16le", GetParam());
  server.speak(twoSentences_, kLead);
  // The host writes to standard input all along; only its end stops the run.
  const Heard run = listenLive(server, kLead + duration(twoSentences_) + 1.0, std::string(1 << 20, 'x'));
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events.front(), json({{"type", "ready"}}));
  // Partials come as fast as the machine decodes, which a sanitizer's build
  // may not do before a sentence ends (their delay is the live benchmark's,
  // their coming a unit test's); whatever came, the last word is a final's.
  EXPECT_EQ(run.events.back().at("type"), "final");
  // The pause between the sentences ends an utterance: each has a final of
  // its own, at its own start.
  std::vector<double> starts;
  for (const auto& e : run.events) {
    if (e.at("type") == "final") starts.push_back(e.at("at").get<double>());
  }
  ASSERT_GE(starts.size(), 2u);
  EXPECT_NEAR(starts.front(), kLead, 1.0);
  EXPECT_GT(starts.back(), kLead + duration(test::librivoxClip("0920")));
  const auto expected = test::words(transcript("0920") + " " + transcript("0930"));
  EXPECT_LE(test::wordErrorRate(expected, test::words(run.finals())), 0.15) << run.finals();
}

TEST_P(LiveModeE2E, StdinAtEndOfFileFromTheStartStopsAtOnce) {
  PulseServer server(16000, 1, "s16le", GetParam());
  const auto outcome = test::runProgram(Launch{.argv = {test::listenBinary()}, .env = server.clientEnv()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "{\"type\":\"ready\"}\n");
}

// PULSE_SOURCE picks the source, as for any client; the default source here
// is a quiet one, so words come only from the source chosen.
TEST_P(LiveModeE2E, RecordsTheSourceTheUserChose) {
  const std::string wav = test::librivoxClip("0930");
  const auto expected = test::words(transcript("0930"));
  PulseServer server(16000, 1, "s16le", GetParam());
  // A sink's monitor: a quiet source both servers know how to make.
  server.pactl("load-module module-null-sink sink_name=quiet");
  server.pactl("set-default-source quiet.monitor");
  server.speak(wav, kLead);
  const Heard chosen = listenLive(server, kLead + duration(wav) + 1, "", {{"PULSE_SOURCE", "mic"}});
  EXPECT_EQ(chosen.status, 0);
  EXPECT_LE(test::wordErrorRate(expected, test::words(chosen.finals())), 0.25) << chosen.finals();

  auto env = server.clientEnv();
  env["PULSE_SOURCE"] = "no-such-source";
  const auto missing = test::runProgram(Launch{.argv = {test::listenBinary()}, .env = env});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\"type\":\"error\",\"message\":\"No microphone.\"}\n");
  EXPECT_EQ(missing.err, "");
}

TEST_P(LiveModeE2E, AnySourceFormatGivesTheSameWords) {
  const std::string wav = test::librivoxClip("0930");
  const auto expected = test::words(transcript("0930"));
  struct Source {
    int rate, channels;
    const char* format;
  };
  // PulseAudio's pipe source aborts on frames that do not divide its buffer
  // (6 channels of float are 24 bytes), so the many-channel sources here have
  // 8 and 16 (an array of more channels than any layout names); the
  // converter's tests mix 6 and 10 channels down.
  for (const Source source : {Source{8000, 1, "s16le"}, Source{44100, 2, "s16le"}, Source{48000, 8, "float32le"},
                              Source{48000, 16, "s16le"}}) {
    SCOPED_TRACE(::testing::Message() << source.rate << " Hz, " << source.channels << " channels, " << source.format);
    // PipeWire hands every client its graph's rate (48 kHz), whatever the
    // source's: there this row would weigh PipeWire's resampler, not the
    // listener's 8 kHz path, which the PulseAudio row covers.
    if (GetParam() == test::SoundServer::kPipeWire && source.rate == 8000) continue;
    PulseServer server(source.rate, source.channels, source.format, GetParam());
    server.speak(wav, kLead);
    const Heard run = listenLive(server, kLead + duration(wav) + 1.0);
    EXPECT_EQ(run.status, 0) << (run.events.empty() ? "" : run.events.back().dump());
    EXPECT_EQ(run.err, "");
    // Telephone-band audio loses more; the words must still mostly be there.
    EXPECT_LE(test::wordErrorRate(expected, test::words(run.finals())), source.rate == 8000 ? 0.4 : 0.25)
        << run.finals();
    for (const auto& e : run.events) {
      // Capture starts a little after the feed does, never after the speech.
      if (e.at("type") == "final") {
        EXPECT_NEAR(e.at("at").get<double>(), kLead, 1.0);
      }
    }
  }
}

TEST_P(LiveModeE2E, AServerThatDiesKeepsWhatWasHeard) {
  PulseServer server(16000, 1, "s16le", GetParam());
  const std::string first = test::librivoxClip("0920");
  server.speak(twoSentences_, kLead);
  // The server dies a second after the first sentence was spoken into it,
  // and the host closes standard input a second after that.
  std::atomic<bool> killed = false;
  std::thread killer([&] {
    while (server.spokenSeconds() < kLead + duration(first) + 1.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.kill();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    killed = true;
  });
  const Heard run = listenLive([&] { return killed.load(); }, server);
  killer.join();
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const auto& e : run.events) EXPECT_NE(e.at("type"), "error");
  const auto expected = test::words(transcript("0920"));
  EXPECT_LE(test::wordErrorRate(expected, test::words(run.finals())), 0.15) << run.finals();
}

TEST(LiveModeWithoutServerE2E, NoSoundServerMeansNoMicrophone) {
  const TempDir dir;
  const auto outcome = test::runProgram(Launch{
      .argv = {test::listenBinary()},
      .env = {{"PULSE_SERVER", "unix:" + dir.path() + "/nothing-here"}, {"HOME", dir.path()}},
      .input = std::nullopt,
      .closeInputAfter = std::chrono::milliseconds(5000)});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "{\"type\":\"error\",\"message\":\"No microphone.\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, LiveModeE2E,
                         ::testing::Values(test::SoundServer::kPulseAudio, test::SoundServer::kPipeWire),
                         [](const auto& testInfo) { return test::nameOf(testInfo.param); });

}  // namespace
}  // namespace listener
