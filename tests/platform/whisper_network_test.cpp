// The Whisper model reader and forward pass: the model file's layout and its damaged forms, and the
// network run on real speech against the figures CTranslate2 gives for the same model and clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/model_file.h"
#include "platform/speech/whisper/network.h"
#include "platform/speech/whisper/whisper_model.h"
#include "support/speech_data.h"

namespace listener::whisper {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------
// The model file.

// Writes the file layout: little-endian integers, strings as a length counting a final NUL, the bytes, NUL.
struct FileBytes {
  std::string bytes;
  FileBytes& u8(uint8_t value) {
    bytes.push_back(static_cast<char>(value));
    return *this;
  }
  FileBytes& u16(uint16_t value) { return u8(static_cast<uint8_t>(value)).u8(static_cast<uint8_t>(value >> 8)); }
  FileBytes& u32(uint32_t value) { return u16(static_cast<uint16_t>(value)).u16(static_cast<uint16_t>(value >> 16)); }
  FileBytes& text(const std::string& value) {
    u16(static_cast<uint16_t>(value.size() + 1));
    bytes += value;
    return u8(0);
  }
  FileBytes& variable(const std::string& name, std::vector<uint32_t> shape, uint8_t type, const std::string& data) {
    text(name).u8(static_cast<uint8_t>(shape.size()));
    for (const uint32_t dimension : shape) u32(dimension);
    u8(type).u32(static_cast<uint32_t>(data.size()));
    bytes += data;
    return *this;
  }
};

// A small file of the real layout: a scalar, a float16 matrix and an alias of it.
struct Sample {
  uint32_t version = 6;
  std::string kind = "WhisperSpec";
  uint32_t revision = 3;
  std::vector<uint32_t> shape{2, 3};
  uint8_t type = 4;
  std::string data = std::string("\x00\x3c\x00\x40\x00\xc2\x00\x00\x00\x38\xff\x7b", 12);  // 1 2 -3 0 0.5 65504
  std::string aliasTarget = "b/matrix";
  std::string tail;

  std::string bytes() const {
    FileBytes file;
    file.u32(version).text(kind).u32(revision).u32(2);
    file.variable("a/heads", {}, 2, std::string("\x06\x00", 2));
    file.variable("b/matrix", shape, type, data);
    file.u32(1).text("c/alias").text(aliasTarget);
    return file.bytes + tail;
  }
};

class WhisperModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("whisper_network_test_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& bytes, const std::string& name = "model.bin") {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path folder_;
};

TEST_F(WhisperModelFileTest, ReadsVariablesAliasesAndScalars) {
  auto read = ModelFile::read(write(Sample{}.bytes()));
  ASSERT_TRUE(read.ok()) << read.error().description;
  const ModelFile& file = read.value();
  EXPECT_EQ(file.binaryVersion(), 6u);
  EXPECT_EQ(file.specName(), "WhisperSpec");
  EXPECT_EQ(file.specRevision(), 3u);
  const Variable* matrix = file.find("b/matrix");
  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ(matrix->shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(matrix->type, 4);
  EXPECT_EQ(matrix->bytes.size(), 12u);
  EXPECT_EQ(file.find("c/alias"), matrix);
  EXPECT_EQ(file.find("b/matri"), nullptr);
  EXPECT_EQ(file.scalar("a/heads"), 6);
  EXPECT_EQ(file.scalar("b/matrix"), std::nullopt);  // not rank 0
  EXPECT_EQ(file.scalar("missing"), std::nullopt);
}

TEST_F(WhisperModelFileTest, RejectsEveryTruncation) {
  const std::string whole = Sample{}.bytes();
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const auto read = ModelFile::read(write(whole.substr(0, length)));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().description.find("model.bin"), std::string::npos) << read.error().description;
  }
}

TEST_F(WhisperModelFileTest, RejectsDamagedFilesWithAReason) {
  struct Case {
    const char* what;
    Sample sample;
    const char* reason;
  };
  const auto with = [](auto change) {
    Sample sample;
    change(sample);
    return sample;
  };
  const Case cases[] = {
      {"an older version", with([](Sample& s) { s.version = 5; }), "version 5"},
      {"a newer version", with([](Sample& s) { s.version = 7; }), "version 7"},
      {"bytes that do not fill the shape", with([](Sample& s) { s.shape = {2, 2}; }), "does not match its shape"},
      // 2^64 elements in a file of a few bytes: must fail before allocating anything for them.
      {"a huge shape", with([](Sample& s) { s.shape = {0xffffffffu, 0xffffffffu}; }), "does not match its shape"},
      {"an unknown type", with([](Sample& s) { s.type = 9; }), "unknown element type 9"},
      {"an alias of nothing", with([](Sample& s) { s.aliasTarget = "nothing"; }), "missing variable nothing"},
      {"bytes after the end", with([](Sample& s) { s.tail = "x"; }), "unexpected bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = ModelFile::read(write(c.sample.bytes()));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().description.find(c.reason), std::string::npos) << read.error().description;
  }
  // A name whose length runs past the end of the file.
  FileBytes file;
  file.u32(6).u16(0xffff).u8('W');
  EXPECT_FALSE(ModelFile::read(write(file.bytes)).ok());
  const auto missing = ModelFile::read((folder_ / "absent.bin").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().description.find("No such file"), std::string::npos) << missing.error().description;
}

TEST_F(WhisperModelFileTest, LoadingRefusesWhatIsNotARunnableWhisperModel) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const auto scalars = [](const std::string& kind, uint32_t revision, uint8_t activation) {
    FileBytes file;
    file.u32(6).text(kind).u32(revision).u32(1);
    file.variable("decoder/activation", {}, 1, std::string(1, static_cast<char>(activation)));
    return file.u32(0).bytes;
  };
  const Case cases[] = {
      {"another kind of model", scalars("TransformerSpec", 3, 3), "not a Whisper model"},
      {"a revision from the future", scalars("WhisperSpec", 4, 3), "revision 4"},
      // 3 is exact GELU since revision 3; before, it was 1 (and 3 meant something else).
      {"an approximate activation", scalars("WhisperSpec", 3, 1), "decoder/activation is 1"},
      {"an activation of the old numbering", scalars("WhisperSpec", 2, 3), "decoder/activation is 3"},
      {"no weights", scalars("WhisperSpec", 3, 3), "lacks the variable"},
      {"no file", "", "model.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder_ / "model.bin");
    if (!c.bytes.empty()) write(c.bytes);
    const auto loaded = WhisperModel::load(folder_.string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().description.find(c.reason), std::string::npos) << loaded.error().description;
  }
}

// ---------------------------------------------------------------------------------------------------------
// The network on real speech.
//
// Reference figures from bench/whisper_reference.py (CTranslate2 4.9.4, compute_type float32, faster-whisper
// 1.2.1's features) for Systran/faster-whisper-tiny.en and LibriVox clip 0930:
//   bench/.venv/bin/python bench/whisper_reference.py .models/whisper-tiny.en <clip> --positions 1500 (and 250)

// Greedy generate from <|startoftranscript|>, timestamps on: "<|0.00|> He might even have been made amiable
// himself.<|3.00|>".
const std::vector<int> kGreedyTokens{50363, 679, 1244, 772, 423, 587, 925, 716, 3379, 2241, 13, 50513};
constexpr double kNoSpeechProbability = 0.035940155;

struct EncoderValue {
  int position, channel;
  float value;
};
constexpr EncoderValue kFullWindow[] = {
    {0, 0, -1.042060f},   {0, 383, -1.288362f},  {10, 7, 2.125139f},   {50, 100, 0.878086f}, {100, 200, 0.358294f},
    {150, 300, 0.208246f}, {149, 42, -0.530625f}, {300, 5, -0.924596f}, {200, 150, 0.392378f}, {249, 17, -0.157190f},
    {700, 250, 1.500799f}, {1499, 0, -0.087057f}, {1499, 383, 0.091532f},
};
constexpr EncoderValue kShortWindow[] = {  // the encoder on 250 positions (the first 500 frames)
    {0, 0, -1.108620f},    {0, 383, -1.335888f},   {10, 7, 2.380392f},    {50, 100, 0.846022f}, {100, 200, 0.332157f},
    {150, 300, 0.547155f}, {149, 42, -0.424441f}, {200, 150, 0.450528f}, {249, 17, -1.103193f},
};
// The network alone matches CTranslate2 to 7e-5 on outputs of up to 12; this test's own log-mel front end
// adds its differences from faster-whisper's (up to 2.3e-5 in the features).
constexpr float kEncoderTolerance = 1e-4f;

// tiny.en's special tokens.
constexpr int kEndOfText = 50256;
constexpr int kStartOfTranscript = 50257;
constexpr int kNoSpeech = 50361;
constexpr int kNoTimestamps = 50362;
constexpr int kFirstTimestamp = 50363;

class WhisperNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string folder = LISTEN_SOURCE_DIR "/.models/whisper-tiny.en";
    if (!fs::exists(folder + "/model.bin")) return;
    auto loaded = WhisperModel::load(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    model_ = new std::shared_ptr<const WhisperModel>(loaded.value());

    std::ifstream config(folder + "/config.json");
    const auto json = nlohmann::json::parse(config);
    suppressed_ = new std::vector<int>(json.at("suppress_ids").get<std::vector<int>>());
    suppressedFirst_ = new std::vector<int>(json.at("suppress_ids_begin").get<std::vector<int>>());

    // The clip's window as the transcriber makes it: the spectrogram without its last frame, zero-padded.
    const auto pcm = test::readWavSamples(test::librivoxClip("0930"));
    std::vector<float> samples(pcm.size());
    std::transform(pcm.begin(), pcm.end(), samples.begin(), [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
    LogMel mel;
    std::vector<float> spectrogram;
    const int frames = mel.compute(samples, spectrogram);
    window_ = new std::vector<float>(static_cast<size_t>(mel.bins()) * kWindowFrames);
    LogMel::window(spectrogram, frames, 0, frames - 1, window_->data());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete suppressed_;
    delete suppressedFirst_;
    delete window_;
  }
  void SetUp() override {
    if (!model_) GTEST_SKIP() << "the tiny.en model is not in " LISTEN_SOURCE_DIR "/.models/whisper-tiny.en";
  }

  static const std::shared_ptr<const WhisperModel>& model() { return *model_; }
  static int vocabulary() { return model()->dimensions().vocabulary; }

  // What CTranslate2's generate does to one row of logits before a greedy pick, given the tokens
  // sampled so far: the configured suppressions, a timestamp of at most 1 s first, timestamps in pairs
  // and never decreasing, and a timestamp whenever their total probability beats every text token's.
  static void applyRules(const std::vector<int>& sampled, std::vector<float>& logits) {
    constexpr float kNever = -std::numeric_limits<float>::infinity();
    const int size = static_cast<int>(logits.size());
    const auto suppress = [&](int from, int to) { std::fill(logits.begin() + from, logits.begin() + to, kNever); };
    for (const int id : *suppressed_) logits[id] = kNever;
    logits[kNoTimestamps] = kNever;
    bool checkTimestamps = false;
    if (sampled.empty()) {
      for (const int id : *suppressedFirst_) logits[id] = kNever;
      suppress(0, kFirstTimestamp);
      suppress(kFirstTimestamp + 51, size);
    } else {
      const int last = sampled.back();
      const int penultimate = sampled.size() > 1 ? sampled[sampled.size() - 2] : last;
      if (last < kFirstTimestamp) {
        checkTimestamps = true;
      } else if (penultimate >= kFirstTimestamp) {
        suppress(kFirstTimestamp, size);  // a pair is closed: text or the end next
      } else {
        suppress(0, kEndOfText);  // a pair is open: its second timestamp or the end next
        checkTimestamps = true;
      }
      const auto lastTimestamp =
          std::find_if(sampled.rbegin(), sampled.rend(), [](int token) { return token >= kFirstTimestamp; });
      if (lastTimestamp != sampled.rend()) suppress(kFirstTimestamp, *lastTimestamp);
    }
    if (checkTimestamps) {
      const float text = *std::max_element(logits.begin(), logits.begin() + kFirstTimestamp);
      const float top = *std::max_element(logits.begin() + kFirstTimestamp, logits.end());
      double sum = 0;
      for (int i = kFirstTimestamp; i < size; ++i) sum += std::exp(static_cast<double>(logits[i] - top));
      if (top + std::log(sum) > text) suppress(0, kFirstTimestamp);
    }
  }

  static int argmax(const float* logits, int count) {
    return static_cast<int>(std::max_element(logits, logits + count) - logits);
  }

  // The greedy decode of the window `network` last encoded, from <|startoftranscript|>; `noSpeech` gets the
  // probability of <|nospeech|> after it.
  static std::vector<int> greedy(Network& network, double& noSpeech) {
    DecoderState state(*model());
    std::vector<float> logits(vocabulary());
    const int start = kStartOfTranscript;
    const int first = 0;
    network.decode(state, {&start, 1}, {&first, 1}, logits.data());
    double sum = 0;
    const float top = *std::max_element(logits.begin(), logits.end());
    for (const float logit : logits) sum += std::exp(static_cast<double>(logit - top));
    noSpeech = std::exp(static_cast<double>(logits[kNoSpeech] - top)) / sum;
    std::vector<int> sampled;
    while (sampled.size() < 224) {
      applyRules(sampled, logits);
      const int token = argmax(logits.data(), vocabulary());
      if (token == kEndOfText) break;
      sampled.push_back(token);
      DecoderState* states[] = {&state};
      network.step(states, {&token, 1}, logits.data());
    }
    EXPECT_EQ(state.length(), 1 + static_cast<int>(sampled.size()));
    return sampled;
  }

  static std::shared_ptr<const WhisperModel>* model_;
  static std::vector<int>* suppressed_;
  static std::vector<int>* suppressedFirst_;
  static std::vector<float>* window_;
};

std::shared_ptr<const WhisperModel>* WhisperNetworkTest::model_ = nullptr;
std::vector<int>* WhisperNetworkTest::suppressed_ = nullptr;
std::vector<int>* WhisperNetworkTest::suppressedFirst_ = nullptr;
std::vector<float>* WhisperNetworkTest::window_ = nullptr;

TEST_F(WhisperNetworkTest, LoadsTheModelsDimensions) {
  const Dimensions& d = model()->dimensions();
  EXPECT_EQ(d.mels, 80);
  EXPECT_EQ(d.audioContext, 1500);
  EXPECT_EQ(d.textContext, 448);
  EXPECT_EQ(d.state, 384);
  EXPECT_EQ(d.heads, 6);
  EXPECT_EQ(d.encoderLayers, 4);
  EXPECT_EQ(d.decoderLayers, 4);
  EXPECT_EQ(d.vocabulary, 51864);
}

TEST_F(WhisperNetworkTest, EncodesAndGreedilyDecodesRealSpeechAsTheReferenceDoes) {
  Network network(model());
  const int state = model()->dimensions().state;
  const auto expectEncoded = [&](std::span<const EncoderValue> values, int positions) {
    network.encode(window_->data(), positions);
    ASSERT_EQ(network.encoderOutput().size(), static_cast<size_t>(positions) * state);
    for (const auto& expected : values) {
      SCOPED_TRACE(testing::Message() << positions << " positions, at " << expected.position << ", "
                                      << expected.channel);
      EXPECT_NEAR(network.encoderOutput()[expected.position * state + expected.channel], expected.value,
                  kEncoderTolerance);
    }
  };
  expectEncoded(kFullWindow, 1500);
  double noSpeech = 0;
  EXPECT_EQ(greedy(network, noSpeech), kGreedyTokens);
  EXPECT_NEAR(noSpeech, kNoSpeechProbability, 1e-3);

  // A short window after the full one: nothing of one encode may leak into the next.
  expectEncoded(kShortWindow, 250);
}

// The clip's 3.3 s take 165 positions. With the padding encoding standing in for the positions after them,
// a short window hears what the full one does; on as few positions alone, the model's own encoding of them
// drifts far off (the encoder was only ever trained on the whole window).
TEST_F(WhisperNetworkTest, AShortWindowWithThePaddingEncodingIsHeardAsTheFullWindow) {
  Network network(model());
  const int state = model()->dimensions().state;
  network.encodeWithPadding(window_->data(), 1500);  // no padding to stand in: the full encode itself
  for (const auto& expected : kFullWindow) {
    EXPECT_NEAR(network.encoderOutput()[expected.position * state + expected.channel], expected.value,
                kEncoderTolerance);
  }
  const std::vector<float> full(network.encoderOutput().begin(), network.encoderOutput().end());

  constexpr int kPositions = 185;
  const auto worstOfAudio = [&] {
    float worst = 0;
    const auto output = network.encoderOutput();
    for (size_t i = 0; i < size_t{165} * state; ++i) worst = std::max(worst, std::fabs(output[i] - full[i]));
    return worst;
  };
  network.encode(window_->data(), kPositions);
  const float truncated = worstOfAudio();
  network.encodeWithPadding(window_->data(), kPositions);
  ASSERT_EQ(network.encoderOutput().size(), static_cast<size_t>(kPositions) * state);
  EXPECT_LT(worstOfAudio(), truncated / 1.5f);
  double noSpeech = 0;
  EXPECT_EQ(greedy(network, noSpeech), kGreedyTokens);
  EXPECT_NEAR(noSpeech, kNoSpeechProbability, 0.02);

  // Then a window on its own positions only: none of the padding encoding may remain in it.
  network.encode(window_->data(), 250);
  for (const auto& expected : kShortWindow) {
    EXPECT_NEAR(network.encoderOutput()[expected.position * state + expected.channel], expected.value,
                kEncoderTolerance);
  }
}

// The padding encoding is made once per model, on first use; threads that ask for it at once all get it whole.
TEST_F(WhisperNetworkTest, ThreadsThatFirstNeedThePaddingEncodingAtOnceAllGetItWhole) {
  const auto fresh = WhisperModel::load(LISTEN_SOURCE_DIR "/.models/whisper-tiny.en");
  ASSERT_TRUE(fresh.ok());
  const int v = vocabulary();
  const auto run = [&](const std::shared_ptr<const WhisperModel>& m, std::vector<float>& out) {
    Network network(m);
    network.encodeWithPadding(window_->data(), 185);
    DecoderState state(*m);
    const int index = 0;
    out.resize(v);
    for (const int token : {kStartOfTranscript, kGreedyTokens[0], kGreedyTokens[1]}) {
      network.decode(state, {&token, 1}, {&index, 1}, out.data());
    }
  };
  std::vector<float> alone;
  run(model(), alone);
  std::vector<std::vector<float>> results(3);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    std::vector<float>* out = &result;
    threads.emplace_back([&run, &fresh, out] { run(fresh.value(), *out); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    float worst = 0;
    for (int i = 0; i < v; ++i) worst = std::max(worst, std::fabs(result[i] - alone[i]));
    EXPECT_LT(worst, 1e-4f);
  }
}

// A prompt fed at once, fed token by token, and stepped among other hypotheses (one of them a copied state)
// must all give the same logits: the key/value cache, the causal mask and the batching agree.
TEST_F(WhisperNetworkTest, BatchedIncrementalAndWholeDecodesAgree) {
  Network network(model());
  network.encode(window_->data(), 250);
  const int v = vocabulary();
  const std::vector<int> prompt(kGreedyTokens.begin(), kGreedyTokens.begin() + 5);
  std::vector<int> tokens{kStartOfTranscript};
  tokens.insert(tokens.end(), prompt.begin(), prompt.end());
  const std::vector<int> every{0, 1, 2, 3, 4, 5};

  DecoderState whole(*model());
  std::vector<float> wholeLogits(every.size() * v);
  network.decode(whole, tokens, every, wholeLogits.data());
  ASSERT_EQ(whole.length(), 6);

  DecoderState single(*model());
  std::vector<float> row(v);
  const auto expectRow = [&](const float* expected, const float* actual, int index) {
    SCOPED_TRACE(index);
    float worst = 0;
    for (int i = 0; i < v; ++i) worst = std::max(worst, std::fabs(expected[i] - actual[i]));
    EXPECT_LT(worst, 1e-3f);
    EXPECT_EQ(argmax(expected, v), argmax(actual, v));
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int none = 0;
    network.decode(single, {&tokens[i], 1}, {&none, 1}, row.data());
    expectRow(wholeLogits.data() + i * v, row.data(), static_cast<int>(i));
  }

  // Three hypotheses stepped together: the prompt's state copied (it takes the next token), a fresh one
  // (takes the start) and one two tokens in, fed both at once with only the second's logits asked for.
  DecoderState copied(*model());
  copied.copyFrom(whole);
  DecoderState fresh(*model());
  DecoderState partial(*model());
  const int two[] = {kStartOfTranscript, prompt[0]};
  const int last = 1;
  network.decode(partial, two, {&last, 1}, row.data());
  expectRow(wholeLogits.data() + 1 * v, row.data(), 1);

  DecoderState* states[] = {&copied, &fresh, &partial};
  const int next[] = {kGreedyTokens[5], kStartOfTranscript, prompt[1]};
  std::vector<float> batch(3 * v);
  network.step(states, next, batch.data());
  std::vector<float> expected(v);
  const int nextToken = kGreedyTokens[5];
  const int zero = 0;
  network.decode(whole, {&nextToken, 1}, {&zero, 1}, expected.data());
  expectRow(expected.data(), batch.data(), 6);
  expectRow(wholeLogits.data(), batch.data() + v, 0);
  expectRow(wholeLogits.data() + 2 * v, batch.data() + 2 * v, 2);
  EXPECT_EQ(copied.length(), 7);
  EXPECT_EQ(fresh.length(), 1);
  EXPECT_EQ(partial.length(), 3);
  fresh.clear();
  EXPECT_EQ(fresh.length(), 0);
}

// A projection shared with a second thread gives the logits one thread gives, to the bit, for one row, a
// prompt's wanted rows and a batch of hypotheses.
TEST_F(WhisperNetworkTest, ASharedProjectionGivesTheSameLogits) {
  Network alone(model());
  Network shared(model());
  ASSERT_TRUE(shared.shareProjection());
  const int v = vocabulary();
  for (Network* network : {&alone, &shared}) network->encode(window_->data(), 250);
  const int tokens[] = {kStartOfTranscript, kGreedyTokens[0], kGreedyTokens[1]};
  const int wanted[] = {0, 2};
  std::vector<float> expected(2 * static_cast<size_t>(v)), got(expected.size());
  DecoderState a(*model()), b(*model());
  alone.decode(a, tokens, wanted, expected.data());
  shared.decode(b, tokens, wanted, got.data());
  EXPECT_EQ(expected, got);
  for (const int count : {1, 5}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<DecoderState>> held;
    std::vector<DecoderState*> onAlone, onShared;
    std::vector<int> next;
    for (int i = 0; i < 2 * count; ++i) {
      held.push_back(std::make_unique<DecoderState>(*model()));
      held.back()->copyFrom(a);
      (i < count ? onAlone : onShared).push_back(held.back().get());
    }
    for (int i = 0; i < count; ++i) next.push_back(kGreedyTokens[2 + i]);
    std::vector<float> one(static_cast<size_t>(count) * v), two(one.size());
    alone.step(onAlone, next, one.data());
    shared.step(onShared, next, two.data());
    EXPECT_EQ(one, two);
  }
}

// However many hypotheses are stepped at once (the products pad some counts with rows of zeros), each gets
// the logits it gets stepped alone.
TEST_F(WhisperNetworkTest, EveryHypothesisOfABatchGetsItsOwnLogits) {
  Network network(model());
  network.encode(window_->data(), 250);
  const int v = vocabulary();
  DecoderState prompt(*model());
  const int tokens[] = {kStartOfTranscript, kGreedyTokens[0], kGreedyTokens[1]};
  const int last = 2;
  std::vector<float> row(v);
  network.decode(prompt, tokens, {&last, 1}, row.data());

  std::vector<std::vector<float>> alone;
  for (int i = 0; i < 9; ++i) {
    DecoderState state(*model());
    state.copyFrom(prompt);
    DecoderState* states[] = {&state};
    const int next = kGreedyTokens[2 + i];
    network.step(states, {&next, 1}, row.data());
    alone.push_back(row);
  }
  for (const int count : {2, 5, 6, 9}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<DecoderState>> held;
    std::vector<DecoderState*> states;
    std::vector<int> next;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<DecoderState>(*model()));
      held.back()->copyFrom(prompt);
      states.push_back(held.back().get());
      next.push_back(kGreedyTokens[2 + i]);
    }
    std::vector<float> batch(static_cast<size_t>(count) * v);
    network.step(states, next, batch.data());
    for (int i = 0; i < count; ++i) {
      const float* logits = batch.data() + static_cast<size_t>(i) * v;
      float worst = 0;
      for (int j = 0; j < v; ++j) worst = std::max(worst, std::fabs(logits[j] - alone[i][j]));
      EXPECT_LT(worst, 1e-3f) << "hypothesis " << i;
      EXPECT_EQ(argmax(logits, v), argmax(alone[i].data(), v));
    }
  }
}

// One model, a network on each of several threads, all multiplying at once: none may disturb another.
// (Whole windows, whose products are large enough for the matrix library to use its workspace, six
// times on each of eight threads: Debian's serial OpenBLAS, which hands concurrent callers one
// workspace, failed this on eight cores every time and on two most times.)
TEST_F(WhisperNetworkTest, NetworksOnSeveralThreadsShareOneModel) {
  const int v = vocabulary();
  const int positions = model()->dimensions().audioContext;
  struct Output {
    std::vector<float> encoded;
    std::vector<float> logits;
  };
  const auto run = [&](Output& out, int times) {
    Network network(model());
    for (int time = 0; time < times; ++time) {
      network.encode(window_->data(), positions);
      DecoderState state(*model());
      const int index = 0;
      out.logits.resize(v);
      for (const int token : {kStartOfTranscript, kGreedyTokens[0], kGreedyTokens[1]}) {
        network.decode(state, {&token, 1}, {&index, 1}, out.logits.data());
      }
      const auto encoded = network.encoderOutput();
      if (time == 0) {
        out.encoded.assign(encoded.begin(), encoded.end());
      } else if (!std::equal(encoded.begin(), encoded.end(), out.encoded.begin())) {
        out.encoded.clear();  // its own encodes disagreed
      }
    }
  };
  Output alone;
  run(alone, 1);
  constexpr int kThreads = 8;
  std::vector<Output> together(kThreads);
  std::vector<std::thread> threads;
  for (auto& out : together) threads.emplace_back([&] { run(out, 6); });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(together[t].encoded.size(), alone.encoded.size()) << "thread " << t;
    float worst = 0;
    for (size_t i = 0; i < alone.encoded.size(); ++i) {
      worst = std::max(worst, std::fabs(together[t].encoded[i] - alone.encoded[i]));
    }
    for (int i = 0; i < v; ++i) worst = std::max(worst, std::fabs(together[t].logits[i] - alone.logits[i]));
    EXPECT_LT(worst, 1e-4f) << "thread " << t;
  }
}

}  // namespace
}  // namespace listener::whisper
