// Live audio through the neural recognizer: partials that do not flicker,
// and finals that are a file's, in order.
#include "platform/speech/live_transcription.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/ffmpeg_audio_file.h"
#include "platform/speech/engine_analyzer.h"
#include "platform/speech/whisper/whisper_engine.h"
#include "platform/speech/whisper_service.h"
#include "support/speech_data.h"
#include "support/process.h"

namespace listener {
namespace {

TEST(SteadyText, WordsTwoPassesAgreeOnStayUntilTheFinal) {
  struct Case {
    std::vector<std::string> passes;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      // Words grow; a word heard again stays even when a later pass hears it otherwise.
      {{"the", "the cat", "the cat sat", "a cat sat on"}, {"the", "the cat", "the cat sat", "the cat sat on"}},
      // A word heard once only may still change.
      {{"hello", "yellow there"}, {"hello", "yellow there"}},
      // A pass that hears less keeps what stays and drops the rest.
      {{"one two three", "one two three", "one"}, {"one two three", "one two three", "one two three"}},
      {{"one two three", "one two four", ""}, {"one two three", "one two four", "one two"}},
      // White space of any kind is one blank.
      {{"  so   it\tgoes "}, {"so it goes"}},
  };
  for (const auto& c : cases) {
    SteadyText steady;
    for (size_t i = 0; i < c.passes.size(); ++i) {
      EXPECT_EQ(steady.next(c.passes[i]), c.shown[i]) << "pass " << i << " of " << c.passes.front();
    }
  }
}

struct Heard {
  std::vector<TranscriberResult> results;
  std::string error;
};

// Reads a transcriber's results until they end.
class Collector {
 public:
  explicit Collector(std::shared_ptr<SpeechTranscriber> transcriber)
      : thread_([this, transcriber] {
          for (;;) {
            auto item = transcriber->results().next();
            if (auto* result = std::get_if<TranscriberResult>(&item)) {
              heard_.results.push_back(*result);
            } else {
              if (auto* error = std::get_if<Error>(&item)) heard_.error = error->description;
              return;
            }
          }
        }) {}
  Heard wait() {
    thread_.join();
    return heard_;
  }

 private:
  Heard heard_;
  std::thread thread_;
};

class LiveTranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(folder_ + "/model.bin")) GTEST_SKIP() << "no tiny.en model in " << folder_;
    // Two sentences with a pause between them, and quiet after.
    wav_ = dir_.path() + "/two.wav";
    const std::string command = "sox -q " + test::librivoxClip("0920") + " -p pad 0 1.5 | sox -q - " +
                                test::librivoxClip("0930") + " -b 16 " + wav_ + " pad 0 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::shared_ptr<SpeechTranscriber> transcriber(bool partials) const {
    ReportingOptions reporting;
    if (partials) reporting.bits = static_cast<unsigned>(ReportingOption::kVolatileResults);
    return std::make_shared<SpeechTranscriber>(Locale{"en_US"}, TranscriptionOptions{}, reporting,
                                               AttributeOptions{});
  }

  std::unique_ptr<EngineAnalyzer> analyzer(std::shared_ptr<SpeechTranscriber> transcriber) const {
    auto load = [folder = folder_]() -> Result<std::shared_ptr<const SpeechEngine>> {
      auto engine = whisper::WhisperEngine::load(folder, whisper::fileDecoding());
      if (!engine.ok()) return engine.error();
      return std::shared_ptr<const SpeechEngine>(std::move(engine.value()));
    };
    return std::make_unique<EngineAnalyzer>(std::move(transcriber), load, makeWhisperDetector);
  }

  Heard fromFile() const {
    auto t = transcriber(false);
    Collector collector(t);
    auto analysis = analyzer(t);
    auto file = openFfmpegAudioFile(wav_);
    EXPECT_TRUE(file.ok());
    auto through = analysis->analyzeSequence(*file.value());
    EXPECT_TRUE(through.ok());
    EXPECT_TRUE(analysis->finalizeAndFinish(through.value().value_or(MediaTime{})).ok());
    return collector.wait();
  }

  // The wav's samples given as a microphone's buffers would come; with
  // `stopAfter`, cancelled after that many.
  Heard live(bool partials, std::optional<size_t> stopAfter = std::nullopt) const {
    auto t = transcriber(partials);
    Collector collector(t);
    auto analysis = analyzer(t);
    auto queue = std::make_shared<InputQueue>();
    EXPECT_TRUE(analysis->start(queue).ok());
    const auto samples = test::readWavSamples(wav_);
    const AudioFormat format{16000, 1, SampleType::kFloat32};
    size_t given = 0;
    for (size_t at = 0; at < samples.size(); at += 1600) {
      if (stopAfter && given++ == *stopAfter) {
        analysis->cancelAndFinishNow();
        return collector.wait();
      }
      const auto n = static_cast<uint32_t>(std::min<size_t>(1600, samples.size() - at));
      auto buffer = PcmBuffer::make(format, n);
      EXPECT_TRUE(buffer.ok());
      for (uint32_t i = 0; i < n; ++i) buffer.value()->floatData()[i] = static_cast<float>(samples[at + i]) / 32768;
      buffer.value()->setFrameLength(n);
      queue->yield(AnalyzerInput(std::move(buffer.value())));
      // A tenth of the audio's time, for the partial passes to see it grow.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    queue->finish();
    EXPECT_TRUE(analysis->finalizeAndFinishThroughEndOfInput().ok());
    return collector.wait();
  }

  static std::vector<TranscriberResult> finals(const Heard& heard) {
    std::vector<TranscriberResult> out;
    for (const auto& r : heard.results) {
      if (r.isFinal) out.push_back(r);
    }
    return out;
  }

  const std::string folder_ = LISTEN_SOURCE_DIR "/.models/whisper-tiny.en";
  test::TempDir dir_;
  std::string wav_;
};

TEST_F(LiveTranscriptionTest, LiveFinalsAreTheFilesWordsAtTheFilesTimesWithPartialsOnlyBeforeTheirFinal) {
  const auto file = finals(fromFile());
  ASSERT_GE(file.size(), 2u);
  for (bool partials : {false, true}) {
    SCOPED_TRACE(partials ? "with partials" : "finals only");
    const Heard heard = live(partials);
    EXPECT_EQ(heard.error, "");
    const auto live = finals(heard);
    ASSERT_EQ(live.size(), file.size());
    for (size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i].text, file[i].text);
      EXPECT_NEAR(live[i].range.start.seconds(), file[i].range.start.seconds(), 0.02);
    }
    // A partial belongs to the utterance after the last final before it:
    // it starts after that final and before the next one ends.
    double lastFinal = -1;
    size_t partialCount = 0;
    for (size_t i = 0; i < heard.results.size(); ++i) {
      const auto& r = heard.results[i];
      if (r.isFinal) {
        lastFinal = r.range.start.seconds();
        continue;
      }
      ++partialCount;
      EXPECT_GT(r.range.start.seconds(), lastFinal);
      EXPECT_FALSE(r.text.empty());
    }
    ASSERT_FALSE(heard.results.empty());
    EXPECT_TRUE(heard.results.back().isFinal) << "a partial after the last final";
    if (!partials) {
      EXPECT_EQ(partialCount, 0u);
    }
  }
}

// While an utterance is open, a partial comes, however slow the machine:
// the input stops mid-sentence until one does.
TEST_F(LiveTranscriptionTest, AnOpenUtteranceGetsAPartialThenItsFinal) {
  auto t = transcriber(true);
  auto analysis = analyzer(t);
  auto queue = std::make_shared<InputQueue>();
  ASSERT_TRUE(analysis->start(queue).ok());
  const auto samples = test::readWavSamples(test::librivoxClip("0920"));
  const size_t half = samples.size() / 2;
  auto buffer = PcmBuffer::make(AudioFormat{16000, 1, SampleType::kFloat32}, static_cast<uint32_t>(half));
  ASSERT_TRUE(buffer.ok());
  for (size_t i = 0; i < half; ++i) buffer.value()->floatData()[i] = static_cast<float>(samples[i]) / 32768;
  buffer.value()->setFrameLength(static_cast<uint32_t>(half));
  queue->yield(AnalyzerInput(std::move(buffer.value())));
  auto first = t->results().next();
  const auto* partial = std::get_if<TranscriberResult>(&first);
  ASSERT_NE(partial, nullptr);
  EXPECT_FALSE(partial->isFinal);
  EXPECT_FALSE(test::words(partial->text).empty());
  queue->finish();
  Collector collector(t);
  EXPECT_TRUE(analysis->finalizeAndFinishThroughEndOfInput().ok());
  const auto rest = finals(collector.wait());
  ASSERT_FALSE(rest.empty());
  EXPECT_NEAR(rest.front().range.start.seconds(), partial->range.start.seconds(), 0.3);
}

TEST_F(LiveTranscriptionTest, CancellingMidSpeechEndsTheResultsAtOnce) {
  const Heard heard = live(true, 30);  // three seconds into the first sentence
  EXPECT_EQ(heard.error, "");
  EXPECT_TRUE(finals(heard).empty());
}

}  // namespace
}  // namespace listener
