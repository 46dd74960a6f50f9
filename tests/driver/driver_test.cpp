// The driver against fake services: the preparation's steps and failures, and
// both modes' paths, in this process. The real services are the end-to-end
// tests' part.
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "support/fake_audio.h"
#include "support/fake_speech.h"
#include "support/process.h"

namespace listener {
namespace {

using test::FakeAudioEngine;
using test::FakeAudioFile;
using test::FakeSpeechService;

constexpr const char* kStatus = R"({"type":"status","text":"Getting the speech model ready"})";
constexpr const char* kReady = R"({"type":"ready"})";

// The locale variables set as given for the scope, then put back.
class LocaleScope {
 public:
  explicit LocaleScope(const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
  }
  ~LocaleScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANG", "LC_ALL", "LC_MESSAGES"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A pipe whose read end is already at its end: live mode stops at once.
class ClosedInput {
 public:
  ClosedInput() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    close(fds[1]);
    fd_ = fds[0];
  }
  // Live mode returns only after its stop watcher read the end: it reads no more.
  ~ClosedInput() { close(fd_); }
  ClosedInput(const ClosedInput&) = delete;
  ClosedInput& operator=(const ClosedInput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(Driver, PreparationFollowsItsStepsAndReportsEachFailure) {
  struct Case {
    const char* name;
    std::function<void(FakeSpeechService&)> setUp;
    const char* lang;
    std::vector<std::string> calls;  // made, in order
    std::vector<std::string> lines;  // written
    std::optional<std::string> error;  // none: prepared
  };
  const Case cases[] = {
      {.name = "unavailable",
       .setUp = [](auto& s) { s.available = false; },
       .lang = "de_DE.UTF-8",
       .calls = {"isAvailable"},
       .error = "This computer can't transcribe on device."},
      {.name = "current locale supported",
       .setUp = [](auto& s) { s.supported = {"de_DE.UTF-8", "en_US"}; },
       .lang = "de_DE.UTF-8",
       .calls = {"isAvailable", "supportedLocale de_DE.UTF-8", "assetInstallationRequest resolved de_DE.UTF-8",
                 "makeAnalyzer"}},
      {.name = "fallback to en_US",
       .setUp = [](auto& s) { s.supported = {"en_US"}; },
       .lang = "fr_FR",
       .calls = {"isAvailable", "supportedLocale fr_FR", "supportedLocale en_US",
                 "assetInstallationRequest resolved en_US", "makeAnalyzer"}},
      {.name = "no locale",
       .setUp = [](auto&) {},
       .lang = "fr_FR",
       .calls = {"isAvailable", "supportedLocale fr_FR", "supportedLocale en_US"},
       .error = "No speech model for this language."},
      {.name = "request fails",
       .setUp = [](auto& s) { s.supported = {"en_US"}; s.requestFailure = Error{"disk on fire"}; },
       .lang = "en_US",
       .calls = {"isAvailable", "supportedLocale en_US", "assetInstallationRequest resolved en_US"},
       .error = "Couldn't get the speech model: disk on fire"},
      {.name = "download fails",
       .setUp =
           [](auto& s) {
             s.supported = {"en_US"};
             s.modelMissing = true;
             s.installFailure = Error{"model.bin: checksum mismatch"};
           },
       .lang = "en_US",
       .calls = {"isAvailable", "supportedLocale en_US", "assetInstallationRequest resolved en_US",
                 "downloadAndInstall"},
       .lines = {kStatus},
       .error = "Couldn't get the speech model: model.bin: checksum mismatch"},
      {.name = "model installed first",
       .setUp = [](auto& s) { s.supported = {"en_US"}; s.modelMissing = true; },
       .lang = "en_US",
       .calls = {"isAvailable", "supportedLocale en_US", "assetInstallationRequest resolved en_US",
                 "downloadAndInstall", "makeAnalyzer"},
       .lines = {kStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocaleScope locale(c.lang);
    FakeSpeechService speech;
    c.setUp(speech);
    Platform platform{speech, nullptr, nullptr};
    test::CapturedOutput output;
    const auto prepared = prepare(platform);
    EXPECT_EQ(speech.log.calls(), c.calls);
    EXPECT_EQ(output.lines(), c.lines);
    ASSERT_EQ(prepared.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(prepared.error().description, *c.error);
    }
  }
}

// The outcome of one mode run on the fakes.
struct ModeRun {
  Status status = success();
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

ModeRun runMode(FakeSpeechService& speech, Platform& platform, const std::function<Status(Prepared&)>& mode) {
  const LocaleScope locale("en_US");
  speech.supported = {"en_US"};
  test::CapturedOutput output;
  auto prepared = prepare(platform);
  EXPECT_TRUE(prepared.ok());
  ModeRun run;
  run.status = mode(prepared.value());
  prepared = Error{};  // the analyzer ends its results, and the reader its thread
  run.lines = output.lines();
  run.calls = speech.log.calls();
  return run;
}

TEST(Driver, FileModeWritesReadyThenEveryResultAndReportsReadErrorsLast) {
  struct Case {
    const char* name;
    std::function<Result<std::unique_ptr<AudioFile>>()> open;
    std::vector<std::string> lines;
    std::optional<std::string> error;
  };
  const auto file = [](auto... arguments) {
    return [=]() -> Result<std::unique_ptr<AudioFile>> { return std::unique_ptr<AudioFile>(std::make_unique<FakeAudioFile>(arguments...)); };
  };
  const Case cases[] = {
      {.name = "whole file",
       .open = file(44100.0, 100000),
       .lines = {kReady, R"({"type":"final","text":"100000 frames","at":0})"}},
      {.name = "no samples", .open = file(44100.0, 0), .lines = {kReady}},
      {.name = "cannot open",
       .open = [] { return Result<std::unique_ptr<AudioFile>>(Error{"Invalid data found when processing input"}); },
       .error = "Couldn't read in/x.wav: Invalid data found when processing input"},
      // What was read before the failure is heard before it is told.
      {.name = "read error part-way",
       .open = file(16000.0, 100000, Error{"Input/output error"}, 40960),
       .lines = {kReady, R"({"type":"final","text":"40960 frames","at":0})"},
       .error = "Couldn't read in/x.wav: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechService speech;
    std::vector<std::string> opened;
    Platform platform{speech,
                      [&](const std::string& path) {
                        opened.push_back(path);
                        return c.open();
                      },
                      nullptr};
    const auto run =
        runMode(speech, platform, [&](Prepared& prepared) { return transcribeFile("in/x.wav", prepared, platform); });
    EXPECT_EQ(opened, std::vector<std::string>{"in/x.wav"});
    EXPECT_EQ(run.lines, c.lines);
    ASSERT_EQ(run.status.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(run.status.error().description, *c.error);
    }
  }
}

// One second of a 48 kHz stereo capture in buffers of 4800 frames.
std::vector<std::shared_ptr<const PcmBuffer>> oneSecondAt48k() {
  std::vector<std::shared_ptr<const PcmBuffer>> capture;
  for (int i = 0; i < 10; ++i) {
    auto buffer = PcmBuffer::make({48000, 2, SampleType::kFloat32}, 4800).value();
    std::fill_n(buffer->floatData(), 9600, 0.1f);
    buffer->setFrameLength(4800);
    capture.push_back(buffer);
  }
  return capture;
}

TEST(Driver, LiveModeHandsEveryCapturedFrameOnAndReportsWhatStopsIt) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioEngine&, FakeSpeechService&)> setUp;
    std::optional<std::string> error;  // none: "ready", then the frames heard
  };
  const Case cases[] = {
      {.name = "one second captured",
       .setUp = [](auto& engine, auto&) {
         engine.microphone = AudioFormat{48000, 2, SampleType::kFloat32};
         engine.capture = oneSecondAt48k();
       }},
      {.name = "no microphone", .setUp = [](auto&, auto&) {}, .error = "No microphone."},
      {.name = "a microphone beyond conversion",
       .setUp = [](auto& engine, auto&) { engine.microphone = AudioFormat{48000, 2000, SampleType::kFloat32}; },
       .error = "Can't convert the microphone's audio."},
      {.name = "capture refused",
       .setUp =
           [](auto& engine, auto&) {
             engine.microphone = AudioFormat{48000, 2, SampleType::kFloat32};
             engine.startFailure = Error{"Access denied"};
           },
       .error = "Couldn't start the microphone: Access denied"},
      {.name = "analysis refused",
       .setUp = [](auto&, auto& speech) { speech.analyzerStartFailure = Error{"The speech model is not installed."}; },
       .error = "The speech model is not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechService speech;
    auto engine = std::make_unique<FakeAudioEngine>();
    c.setUp(*engine, speech);
    const ClosedInput input;
    Platform platform{speech, nullptr, [&] { return std::unique_ptr<AudioEngine>(std::move(engine)); }, input.fd()};
    const auto run = runMode(speech, platform, [&](Prepared& prepared) { return transcribeLive(prepared, platform); });
    if (c.error) {
      ASSERT_FALSE(run.status.ok());
      EXPECT_EQ(run.status.error().description, *c.error);
      EXPECT_EQ(run.lines, std::vector<std::string>{});  // not even "ready"
      continue;
    }
    ASSERT_TRUE(run.status.ok()) << run.status.error().description;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], kReady);
    // 48000 frames in, 16000 out, less what the resampler's filter still held
    // when capture stopped: nothing lost between the microphone and the analyzer.
    const auto heard = std::stoi(run.lines[1].substr(run.lines[1].find("\"text\":\"") + 8));
    EXPECT_GE(heard, 16000 - 64);
    EXPECT_LE(heard, 16000);
    EXPECT_EQ(run.calls.back(), "finalizeAndFinishThroughEndOfInput");
  }
}

}  // namespace
}  // namespace listener
