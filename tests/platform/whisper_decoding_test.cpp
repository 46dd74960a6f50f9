// The Whisper decoding rules on hand-made token sequences, the energy
// detector on made signals, and the engine on real speech with the real
// tiny.en model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech/energy_detector.h"
#include "platform/speech/whisper/decoding.h"
#include "platform/speech/whisper/whisper_engine.h"
#include "support/speech_data.h"

namespace listener {
namespace {

using whisper::applyTimestampRules;
using whisper::splitAtTimestamps;

// A small vocabulary's layout: text tokens below 10, the end of text at 10,
// timestamps from 20 (<|0.00|>) to 29 (<|0.18|>).
constexpr int kEnd = 10;
constexpr int kBegin = 20;
constexpr int kSize = 30;

std::vector<bool> allowedAfter(const std::vector<int>& sampled, std::vector<float> logits, int maxInitial = 9) {
  applyTimestampRules(sampled, logits, kEnd, kBegin, maxInitial);
  std::vector<bool> allowed;
  for (float value : logits) allowed.push_back(value != -std::numeric_limits<float>::infinity());
  return allowed;
}

TEST(WhisperTimestampRules, PairsNeverGoBackAndEverySegmentLasts) {
  // Text likelier than timestamps, so that the last rule stays out of the way.
  std::vector<float> logits(kSize, -20.0f);
  for (int i = 0; i <= kEnd; ++i) logits[i] = 0.0f;
  struct Case {
    const char* what;
    std::vector<int> sampled;
    bool text, end;
    int firstTimestamp, lastTimestamp;  // allowed range, -1 for none
  } cases[] = {
      {"a window opens with an early timestamp", {}, false, false, kBegin, kBegin + 3},
      {"after the opening timestamp comes text", {kBegin + 1}, true, true, -1, -1},
      {"after text, a later timestamp or more text", {kBegin + 1, 3}, true, true, kBegin + 2, kSize - 1},
      {"after a closing timestamp, only a timestamp or the end", {kBegin + 1, 3, kBegin + 4}, false, true,
       kBegin + 4, kSize - 1},
      {"a pair is followed by text", {kBegin + 1, 3, kBegin + 4, kBegin + 4}, true, true, -1, -1},
      {"the next segment starts after the last closed", {kBegin + 1, 3, kBegin + 4, kBegin + 4, 5}, true, true,
       kBegin + 5, kSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto allowed = allowedAfter(c.sampled, logits, 3);
    EXPECT_EQ(allowed[3], c.text);
    EXPECT_EQ(allowed[kEnd], c.end);
    for (int id = kBegin; id < kSize; ++id) {
      const bool expected = c.firstTimestamp >= 0 && id >= c.firstTimestamp && id <= c.lastTimestamp;
      EXPECT_EQ(allowed[id], expected) << "timestamp " << id - kBegin;
    }
  }
}

TEST(WhisperTimestampRules, TimestampsTogetherLikelierThanAnyTextForceATimestamp) {
  std::vector<float> logits(kSize, -1.0f);
  for (int id = kBegin; id < kSize; ++id) logits[id] = -1.5f;  // each less likely than a text token, together more
  const auto allowed = allowedAfter({kBegin, 2}, logits);
  EXPECT_FALSE(allowed[2]);
  EXPECT_TRUE(allowed[kBegin + 5]);
}

TEST(WhisperSegments, WindowsAreCutAtTimestampPairsAndResumeAfterTheLastClosedSegment) {
  constexpr int64_t kStep = 320;  // samples per timestamp
  struct Case {
    const char* what;
    std::vector<int> tokens;
    std::vector<std::pair<int64_t, int64_t>> pieces;  // in timestamps
    int advance;                                      // frames
  } cases[] = {
      {"one closed segment ending the window: all of it is heard", {kBegin, 1, 2, kBegin + 5}, {{0, 5}}, 3000},
      {"two segments, the last closed", {kBegin, 1, kBegin + 3, kBegin + 3, 2, kBegin + 6}, {{0, 3}, {3, 6}}, 3000},
      {"an unfinished segment is heard again from where the last closed one ended",
       {kBegin, 1, kBegin + 3, kBegin + 4, 2}, {{0, 3}}, 6},
      {"no timestamps: one segment over the window", {1, 2}, {{0, 3000 * 160 / kStep}}, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto split = splitAtTimestamps(c.tokens, kBegin, 3000);
    ASSERT_EQ(split.pieces.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(split.pieces[i].start, c.pieces[i].first * kStep);
      EXPECT_EQ(split.pieces[i].end, c.pieces[i].second * kStep);
    }
    EXPECT_EQ(split.advance, c.advance);
  }
}

TEST(WhisperCompression, RepetitionCompressesFarBetterThanSpeech) {
  std::string loop;
  for (int i = 0; i < 20; ++i) loop += " I'm going to go to the store.";
  EXPECT_GT(whisper::compressionRatio(loop), 2.4);
  EXPECT_LT(whisper::compressionRatio(" He might even have been made amiable himself."), 2.4);
}

// Signals made of 10 ms frames: "speech" is noise whose loudness swings at a
// syllable's pace; "quiet" is faint steady noise.
std::vector<float> signal(const std::vector<std::pair<char, double>>& parts, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> samples;
  for (const auto& [kind, seconds] : parts) {
    const auto count = static_cast<size_t>(seconds * 16000);
    for (size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(i) / 16000;
      float level = 0.0f;
      if (kind == 's') level = static_cast<float>(0.1 * (0.55 + 0.45 * std::sin(2 * M_PI * 4 * t)));
      if (kind == 'q') level = 0.001f;
      if (kind == 'n') level = 0.2f;  // loud steady noise
      if (kind == 'b') level = 0.004f;  // a breath: above a quiet room, far below speech
      samples.push_back(level * noise(random));
    }
  }
  return samples;
}

std::vector<VoiceActivityDetector::Utterance> utterancesOf(const std::vector<float>& samples) {
  EnergyDetector detector;
  std::vector<VoiceActivityDetector::Utterance> closed;
  for (size_t at = 0; at < samples.size(); at += 1000) {
    // An utterance never starts before the samples the detector let go.
    const int64_t kept = detector.keepFrom();
    const size_t before = closed.size();
    detector.process(std::span<const float>(samples).subspan(at, std::min<size_t>(1000, samples.size() - at)), closed);
    for (size_t i = before; i < closed.size(); ++i) EXPECT_GE(closed[i].start, kept);
    EXPECT_GE(detector.keepFrom(), kept);
  }
  detector.finish(closed);
  return closed;
}

TEST(EnergyDetector, CutsSpeechAtPausesWithAPadAndHearsNothingInSilenceOrSteadyNoise) {
  constexpr int64_t kRate = 16000;
  struct Case {
    const char* what;
    std::vector<std::pair<char, double>> parts;
    std::vector<std::pair<double, double>> expected;  // seconds, within 0.1
  } cases[] = {
      {"digital silence", {{'z', 5}}, {}},
      {"a quiet room", {{'q', 5}}, {}},
      {"loud steady noise", {{'n', 8}}, {}},
      {"one utterance, padded", {{'q', 2}, {'s', 2}, {'q', 2}}, {{1.7, 4.3}}},
      {"a short pause does not cut", {{'q', 2}, {'s', 2}, {'q', 0.5}, {'s', 1}, {'q', 2}}, {{1.7, 5.8}}},
      {"a long pause does", {{'q', 2}, {'s', 2}, {'q', 2}, {'s', 1}, {'q', 2}}, {{1.7, 4.3}, {5.7, 7.3}}},
      {"speech to the last sample", {{'q', 1}, {'s', 2}}, {{0.7, 3.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = utterancesOf(signal(c.parts));
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(found[i].start) / kRate, c.expected[i].first, 0.1);
      EXPECT_NEAR(static_cast<double>(found[i].end) / kRate, c.expected[i].second, 0.1);
    }
  }
}

TEST(EnergyDetector, SpeechBeginsWhereItIsLoudNotWhereABreathOpenedTheUtterance) {
  const auto found = utterancesOf(signal({{'q', 2}, {'b', 0.4}, {'s', 2}, {'q', 2}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(static_cast<double>(found[0].start) / 16000, 1.7, 0.1);
  EXPECT_NEAR(static_cast<double>(found[0].onset) / 16000, 2.4, 0.05);
}

TEST(EnergyDetector, SpeechWithoutPausesIsCutIntoUtterancesNoLongerThanTheLongestThatJoinEndToEnd) {
  const auto samples = signal({{'q', 1}, {'s', 75}, {'q', 2}});
  const auto found = utterancesOf(samples);
  ASSERT_GE(found.size(), 3u);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_LE(found[i].end - found[i].start, 30 * 16000);
    if (i > 0) {
      EXPECT_EQ(found[i].start, found[i - 1].end);  // not a sample lost between them
    }
  }
  EXPECT_NEAR(static_cast<double>(found.back().end) / 16000, 76.3, 0.1);
}

// The engine, on real speech.
class WhisperEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = LISTEN_SOURCE_DIR "/.models/whisper-tiny.en";
    if (!std::filesystem::exists(folder + "/model.bin")) {
      GTEST_SKIP() << "no tiny.en model in " << folder;
    }
    auto engine = whisper::WhisperEngine::load(folder, whisper::fileDecoding());
    ASSERT_TRUE(engine.ok()) << engine.error().description;
    auto made = engine.value()->makeRecognizer();
    ASSERT_TRUE(made.ok());
    engine_ = engine.value();
    recognizer_ = std::move(made.value());
  }

  static std::vector<float> floats(const std::vector<int16_t>& samples) {
    std::vector<float> out;
    for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
  }

  static std::string normalised(const std::vector<RecognizedText>& words) {
    std::string text;
    for (const auto& w : words) text += w.text + " ";
    std::string out;
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '\'') {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    return out;
  }

  std::shared_ptr<const whisper::WhisperEngine> engine_;
  std::unique_ptr<Recognizer> recognizer_;
};

TEST_F(WhisperEngineTest, ReadSpeechComesOutNearlyWordForWord) {
  double errors = 0, words = 0;
  for (const auto& recording : test::librivox()) {
    SCOPED_TRACE(recording.path);
    const auto heard = recognizer_->recognize(floats(test::readWavSamples(recording.path)));
    const auto reference = test::words(recording.transcript);
    errors += test::wordErrorRate(reference, test::words(normalised(heard))) * static_cast<double>(reference.size());
    words += static_cast<double>(reference.size());
    for (const auto& w : heard) EXPECT_LT(w.start, w.end);
  }
  EXPECT_LT(errors / words, 0.15);
}

TEST_F(WhisperEngineTest, AnAbandonedDecodeGivesNoWordsAndTheNextOneIsWhole) {
  const auto speech = floats(test::readWavSamples(test::librivoxClip("0930")));
  std::atomic<bool> abandoned{true};
  EXPECT_TRUE(recognizer_->recognize(speech, &abandoned).empty());
  // Abandoned from another thread while under way.
  abandoned = false;
  std::thread abandon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    abandoned = true;
  });
  EXPECT_TRUE(recognizer_->recognize(speech, &abandoned).empty());
  abandon.join();
  EXPECT_EQ(test::words(normalised(recognizer_->recognize(speech))),
            test::words("he might even have been made amiable himself"));
}

TEST_F(WhisperEngineTest, SilenceAndSteadyNoiseGiveNoWords) {
  for (const auto& samples : {std::vector<float>(16000 * 10, 0.0f), signal({{'q', 10}}), signal({{'n', 10}})}) {
    EXPECT_EQ(test::words(normalised(recognizer_->recognize(samples))).size(), 0u);
  }
}

}  // namespace
}  // namespace listener
