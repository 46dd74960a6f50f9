// The Whisper engine's front end: the log-mel spectrogram it feeds the
// encoder, and the vocabulary that turns token ids back into text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/vocabulary.h"
#include "support/process.h"
#include "support/speech_data.h"

namespace listener::whisper {
namespace {

namespace fs = std::filesystem;

std::vector<float> clipSamples() {
  const auto pcm = test::readWavSamples(test::librivoxClip("0930"));
  std::vector<float> samples(pcm.size());
  std::transform(pcm.begin(), pcm.end(), samples.begin(), [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
  return samples;
}

// Values at fixed places of the clip's spectrogram, as faster-whisper 1.2.1
// computes them: FeatureExtractor(feature_size=bins)(samples / 32768) on the
// 52,640 samples of the clip (330 frames). The first and last frames reach
// into the reflected padding; band 79 of frame 150 is at the floor.
struct Reference {
  int bins, band, frame;
  float value;
};
constexpr Reference kReferences[] = {
    {80, 0, 0, 0.467013f},     {80, 3, 1, -0.160214f},   {80, 10, 50, 0.708504f},   {80, 40, 100, 0.539731f},
    {80, 79, 150, -0.842253f}, {80, 20, 200, 0.401278f}, {80, 60, 123, 0.263369f},  {80, 5, 329, -0.321636f},
    {80, 79, 329, -0.842253f}, {128, 0, 0, 0.391253f},   {128, 64, 120, 0.641597f}, {128, 127, 329, -0.790651f},
};
// Single precision throughout, summed in another order: over the whole clip
// the spectrogram differs from faster-whisper's by up to 1.4e-5 (2.3e-5 with
// 128 bands).
constexpr float kTolerance = 1e-4f;

TEST(WhisperLogMel, MatchesTheReferenceFeaturesOfRealSpeech) {
  const auto samples = clipSamples();
  ASSERT_EQ(samples.size(), 52640u);
  for (const int bins : {80, 128}) {
    SCOPED_TRACE(bins);
    LogMel mel(bins);
    EXPECT_EQ(mel.bins(), bins);
    std::vector<float> out;
    const int frames = mel.compute(samples, out);
    ASSERT_EQ(frames, 330);
    ASSERT_EQ(out.size(), static_cast<size_t>(bins) * 330);
    for (const auto& reference : kReferences) {
      if (reference.bins != bins) continue;
      SCOPED_TRACE(testing::Message() << "band " << reference.band << ", frame " << reference.frame);
      EXPECT_NEAR(out[static_cast<size_t>(reference.band) * frames + reference.frame], reference.value, kTolerance);
    }
    // Everything lies within 8 log10 units (2 once scaled) of the loudest
    // value, and this clip's quietest bands reach that floor.
    const auto [low, high] = std::minmax_element(out.begin(), out.end());
    EXPECT_NEAR(*high - *low, 2.0f, 1e-6f);
  }
}

// An input shorter than the padding, reflected about its ends over and over:
// 30 samples of 0.5 sin(0.3 n), with faster-whisper's values for its one frame.
TEST(WhisperLogMel, ReflectsAShortInputAsOftenAsItTakes) {
  std::vector<float> samples(30);
  for (size_t n = 0; n < samples.size(); ++n)
    samples[n] = static_cast<float>(0.5 * std::sin(0.3 * static_cast<double>(n)));
  LogMel mel;
  std::vector<float> out;
  ASSERT_EQ(mel.compute(samples, out), 1);
  const std::pair<int, float> references[] = {
      {0, 0.974928f}, {2, 0.889896f}, {10, 0.993126f}, {30, 0.752617f}, {79, 0.208811f}};
  for (const auto& [band, value] : references) EXPECT_NEAR(out[band], value, kTolerance) << "band " << band;
}

// N samples give N / 160 + 1 frames, down to none; silence, where every
// power is below the log's least, is finite and the same everywhere.
TEST(WhisperLogMel, FrameCountsAndSilence) {
  LogMel mel;
  std::vector<float> out;
  for (const size_t length : {0, 1, 159, 160, 161, 399, 400, 401, 16000}) {
    SCOPED_TRACE(length);
    const std::vector<float> silence(length, 0.0f);
    const int frames = mel.compute(silence, out);
    EXPECT_EQ(frames, static_cast<int>(length / 160 + 1));
    ASSERT_EQ(out.size(), 80u * frames);
    // log10(1e-10) = -10, scaled: (-10 + 4) / 4.
    EXPECT_NEAR(out.front(), -1.5f, 1e-6f);
    for (const float value : out) ASSERT_EQ(value, out.front());
  }
}

// Another LogMel, or the same one used again, gives the same spectrogram:
// nothing of one input stays behind, and LogMels made and used on several
// threads at once agree.
TEST(WhisperLogMel, SameResultAgainAndOnOtherThreads) {
  const auto samples = clipSamples();
  LogMel mel;
  std::vector<float> first, again;
  mel.compute(samples, first);
  mel.compute(std::vector<float>(1000, 0.25f), again);
  mel.compute(samples, again);
  EXPECT_EQ(again, first);

  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&samples, &result] {
      LogMel own;
      own.compute(samples, result);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, first);
}

// A window holds the frames asked for, at its start, and zeros after them.
TEST(WhisperLogMel, WindowsCopyTheirFramesAndPadWithZeros) {
  constexpr int kBins = 3, kFrames = 3500;
  std::vector<float> mel(kBins * kFrames);
  for (int band = 0; band < kBins; ++band) {
    for (int frame = 0; frame < kFrames; ++frame)
      mel[band * kFrames + frame] = static_cast<float>(band * 10000 + frame + 1);
  }
  struct Case {
    int from, count, copied;
  };
  const Case cases[] = {
      {0, 10, 10},        // a short stretch, then padding
      {200, 3000, 3000},  // a full window from the middle
      {0, 3500, 3000},    // capped at a window
      {3400, 3000, 100},  // capped at the frames there are
      {3500, 5, 0},       // nothing left: all padding
  };
  std::vector<float> window(kBins * kWindowFrames);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << ", count " << c.count);
    std::fill(window.begin(), window.end(), -7.0f);
    LogMel::window(mel, kFrames, c.from, c.count, window.data(), kBins);
    for (int band = 0; band < kBins; ++band) {
      for (int frame = 0; frame < kWindowFrames; ++frame) {
        const float expected = frame < c.copied ? mel[band * kFrames + c.from + frame] : 0.0f;
        ASSERT_EQ(window[band * kWindowFrames + frame], expected) << "band " << band << ", frame " << frame;
      }
    }
  }
}

// The models' own vocabularies.

const std::string kTinyEn = LISTEN_SOURCE_DIR "/.models/whisper-tiny.en";
const std::string kBase = LISTEN_SOURCE_DIR "/.models/whisper-base";

// Loads the vocabulary in `folder` as `name`, or skips the test when the
// model is not there.
#define LOAD_OR_SKIP(name, folder)                                      \
  if (!fs::exists(folder)) GTEST_SKIP() << "no model at " << (folder);  \
  auto loaded_##name = Vocabulary::load(folder);                        \
  ASSERT_TRUE(loaded_##name.ok()) << loaded_##name.error().description; \
  const Vocabulary& name = loaded_##name.value()

TEST(WhisperVocabulary, SpecialTokensOfAnEnglishOnlyAndAMultilingualModel) {
  {
    LOAD_OR_SKIP(english, kTinyEn);
    EXPECT_EQ(english.size(), 51864);
    EXPECT_FALSE(english.multilingual());
    const auto& s = english.specials();
    EXPECT_EQ(s.endOfText, 50256);
    EXPECT_EQ(s.startOfTranscript, 50257);
    EXPECT_EQ(s.translate, 50357);
    EXPECT_EQ(s.transcribe, 50358);
    EXPECT_EQ(s.startOfLm, 50359);
    EXPECT_EQ(s.startOfPrev, 50360);
    EXPECT_EQ(s.noSpeech, 50361);
    EXPECT_EQ(s.noTimestamps, 50362);
    EXPECT_EQ(s.timestampBegin, 50363);
    EXPECT_EQ(s.english, std::nullopt);
    EXPECT_FALSE(english.isTimestamp(50362));
    EXPECT_TRUE(english.isTimestamp(50363));
    EXPECT_TRUE(english.isTimestamp(51863));
    EXPECT_EQ(english.find("<|30.00|>"), 51863);
  }
  {
    LOAD_OR_SKIP(multilingual, kBase);
    EXPECT_EQ(multilingual.size(), 51865);
    EXPECT_TRUE(multilingual.multilingual());
    const auto& s = multilingual.specials();
    EXPECT_EQ(s.endOfText, 50257);
    EXPECT_EQ(s.startOfTranscript, 50258);
    EXPECT_EQ(s.english, 50259);
    EXPECT_EQ(s.translate, 50358);
    EXPECT_EQ(s.transcribe, 50359);
    EXPECT_EQ(s.startOfLm, 50360);
    EXPECT_EQ(s.startOfPrev, 50361);
    EXPECT_EQ(s.noSpeech, 50362);
    EXPECT_EQ(s.noTimestamps, 50363);
    EXPECT_EQ(s.timestampBegin, 50364);
    // Its one empty line is a token that stands for nothing.
    EXPECT_EQ(multilingual.bytes(50256), "");
  }
}

TEST(WhisperVocabulary, TextFromTokens) {
  LOAD_OR_SKIP(vocabulary, kTinyEn);
  const auto id = [&](std::string_view token) {
    const auto found = vocabulary.find(token);
    EXPECT_TRUE(found) << token;
    return found.value_or(0);
  };
  const auto& s = vocabulary.specials();
  const int hello = id("ĠHello"), world = id("Ġworld");
  EXPECT_EQ(vocabulary.bytes(hello), " Hello");
  EXPECT_EQ(vocabulary.text(std::vector{hello, world}), " Hello world");
  // Special tokens stand for no text.
  EXPECT_EQ(vocabulary.bytes(s.endOfText), "");
  EXPECT_EQ(vocabulary.text(std::vector{s.startOfTranscript, s.timestampBegin, hello, world, s.endOfText}),
            " Hello world");
  // Tokens that each hold part of a character: "ðŁĺ" the first three bytes of
  // U+1F600, "Ģ" its last; "ĠÃ" a space and the first byte of "é", "©" its second.
  const int grinningStart = id("ðŁĺ"), grinningEnd = id("Ģ"), spaceE = id("ĠÃ"), eEnd = id("©");
  EXPECT_EQ(vocabulary.bytes(grinningStart), "\xF0\x9F\x98");
  EXPECT_EQ(vocabulary.text(std::vector{grinningStart}), "\uFFFD");
  EXPECT_EQ(vocabulary.text(std::vector{grinningEnd}), "\uFFFD");
  EXPECT_EQ(vocabulary.text(std::vector{grinningStart, grinningEnd}), "\U0001F600");
  EXPECT_EQ(vocabulary.text(std::vector{grinningEnd, grinningStart}), "\uFFFD\uFFFD");
  EXPECT_EQ(vocabulary.text(std::vector{hello, spaceE, eEnd}), " Hello é");
  EXPECT_EQ(vocabulary.text(std::vector{hello, spaceE, world}), " Hello \uFFFD world");
  EXPECT_EQ(vocabulary.find("Hello world"), std::nullopt);
}

// Small vocabularies of our own, good and bad.

const std::vector<std::string> kSpecials = {
    "<|endoftext|>",   "<|startoftranscript|>", "<|translate|>",    "<|transcribe|>", "<|startoflm|>",
    "<|startofprev|>", "<|nocaptions|>",        "<|notimestamps|>", "<|0.00|>",       "<|0.02|>"};

std::string lines(const std::vector<std::string>& tokens, const std::string& end = "\n") {
  std::string text;
  for (const auto& token : tokens) text += token + end;
  return text;
}

std::vector<std::string> without(std::vector<std::string> tokens, const std::string& token) {
  std::erase(tokens, token);
  return tokens;
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(WhisperVocabulary, ReadsTextAndJsonFiles) {
  struct Case {
    const char* name;
    const char* file;
    std::string contents;
  };
  const std::string specialsJson = [] {
    std::string json;
    for (const auto& token : kSpecials) json += ", \"" + token + "\"";
    return json;
  }();
  const Case cases[] = {
      {"lines", "vocabulary.txt", lines({"a", "Ġthe", "\\"}) + lines(kSpecials)},
      {"crlf lines, no last newline", "vocabulary.txt",
       lines({"a", "Ġthe", "\\"}, "\r\n") + lines(kSpecials, "\r\n") + "<|0.04|>"},
      {"json", "vocabulary.json", "[\"a\", \"\\u0120the\", \"\\\\\"" + specialsJson + "]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    put(folder / c.file, c.contents);
    const auto loaded = Vocabulary::load(folder.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    const auto& vocabulary = loaded.value();
    EXPECT_EQ(vocabulary.find("Ġthe"), 1);
    EXPECT_EQ(vocabulary.text(std::vector{0, 1, 2}), "a the\\");
    EXPECT_EQ(vocabulary.specials().endOfText, 3);
    EXPECT_EQ(vocabulary.specials().noSpeech, 9);  // named <|nocaptions|>
    EXPECT_EQ(vocabulary.specials().timestampBegin, 11);
    EXPECT_TRUE(vocabulary.isTimestamp(12));
    EXPECT_FALSE(vocabulary.multilingual());
  }
  // A text file goes before a JSON one.
  test::TempDir both;
  put(both / "vocabulary.txt", lines(kSpecials));
  put(both / "vocabulary.json", "[]");
  const auto loaded = Vocabulary::load(both.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().description;
  EXPECT_EQ(loaded.value().size(), 10);
}

TEST(WhisperVocabulary, BadFoldersFailWithTheReason) {
  struct Case {
    const char* name;
    const char* file;      // written into the folder, unless null
    std::string contents;  // a folder by that name, when empty
    const char* reason;    // part of the error
  };
  const Case cases[] = {
      {"no vocabulary", nullptr, "", "no vocabulary.txt or vocabulary.json in "},
      {"a folder in its place", "vocabulary.txt", "", "vocabulary.txt: Is a directory"},
      {"no <|notimestamps|>", "vocabulary.txt", lines(without(kSpecials, "<|notimestamps|>")),
       "no <|notimestamps|> token"},
      {"no no-speech token", "vocabulary.txt", lines(without(kSpecials, "<|nocaptions|>")), "no <|nospeech|> token"},
      {"no timestamps", "vocabulary.txt", lines(without(kSpecials, "<|0.00|>")), "no <|0.00|> token"},
      {"empty", "vocabulary.txt", "\n", "no <|endoftext|> token"},
      {"not byte-level text", "vocabulary.txt", lines({"a", "€"}) + lines(kSpecials), "token 1 is not byte-level text"},
      {"not UTF-8", "vocabulary.txt", lines({"\xC3"}) + lines(kSpecials), "token 0 is not byte-level text"},
      {"json, not a list", "vocabulary.json", "{\"a\": 1}", "vocabulary.json: not a JSON list of strings"},
      {"json, cut short", "vocabulary.json", "[\"a\", \"b", "vocabulary.json: not a JSON list of strings"},
      {"json, lone surrogate", "vocabulary.json", "[\"\\ud800\"]", "vocabulary.json: not a JSON list of strings"},
      {"json, no specials", "vocabulary.json", "[\"a\"]", "vocabulary.json: no <|endoftext|> token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    if (c.file != nullptr && c.contents.empty()) fs::create_directory(folder / c.file);
    if (c.file != nullptr && !c.contents.empty()) put(folder / c.file, c.contents);
    const auto loaded = Vocabulary::load(folder.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().description.find(c.reason), std::string::npos) << loaded.error().description;
  }
  EXPECT_FALSE(Vocabulary::load("/nonexistent/folder").ok());
}

}  // namespace
}  // namespace listener::whisper
