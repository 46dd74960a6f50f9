// The real engine and model on real speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>

#include "platform/audio/audio_file.h"
#include "platform/speech/lexicon.h"
#include "platform/speech/model_store.h"
#include "platform/speech/pocketsphinx_analyzer.h"
#include "support/process.h"
#include "support/speech_data.h"

namespace listener {
namespace {

using test::librivox;
using test::readWavSamples;
using test::withPinkNoise;
using test::wordEdits;
using test::wordErrorRate;
using test::words;

std::string installedEnglishModel() {
  auto model = findInstalledModel(*catalogueEntry("en-US"));
  if (!model) throw std::runtime_error("the en-US model is not installed");
  return *model;
}

std::shared_ptr<SpeechTranscriber> fastTranscriber() {
  return std::make_shared<SpeechTranscriber>(
      Locale{"en_US"}, TranscriptionOptions{},
      ReportingOptions{static_cast<unsigned>(ReportingOption::kVolatileResults) |
                       static_cast<unsigned>(ReportingOption::kFastResults)},
      AttributeOptions{static_cast<unsigned>(AttributeOption::kAudioTimeRange)});
}

// Feeds samples as AnalyzerInput buffers of `bufferFrames()` frames each
// (4096 unless told), finishes the queue, and collects every result.
std::vector<TranscriberResult> analyze(const std::vector<int16_t>& samples,
                                       const std::function<size_t()>& bufferFrames = [] { return size_t{4096}; }) {
  auto transcriber = fastTranscriber();
  PocketSphinxAnalyzer analyzer(transcriber, installedEnglishModel());
  auto queue = std::make_shared<InputQueue>();
  EXPECT_TRUE(analyzer.start(queue).ok());
  for (size_t at = 0, size = 0; at < samples.size(); at += size) {
    size = std::min(bufferFrames(), samples.size() - at);
    const auto frames = static_cast<uint32_t>(size);
    auto buffer = PcmBuffer::make(PocketSphinxAnalyzer::kFormat, frames).value();
    std::copy_n(samples.data() + at, frames, buffer->int16Data());
    buffer->setFrameLength(frames);
    queue->yield(AnalyzerInput(buffer));
  }
  queue->finish();
  EXPECT_TRUE(analyzer.finalizeAndFinishThroughEndOfInput().ok());
  std::vector<TranscriberResult> results;
  for (;;) {
    auto item = transcriber->results().next();
    auto* result = std::get_if<TranscriberResult>(&item);
    if (result == nullptr) {
      EXPECT_TRUE(std::holds_alternative<End>(item));
      return results;
    }
    results.push_back(*result);
  }
}

// A file in memory: mono 16-bit samples, at 16 kHz unless told, made from
// sound at `sourceRate` (0: at its own rate).
class SamplesFile : public AudioFile {
 public:
  explicit SamplesFile(const std::vector<int16_t>& samples, double rate = PocketSphinxAnalyzer::kFormat.sampleRate,
                       double sourceRate = 0)
      : samples_(samples), format_{rate, 1, SampleType::kInt16}, sourceRate_(sourceRate > 0 ? sourceRate : rate) {}
  AudioFormat processingFormat() const override { return format_; }
  double sourceRate() const override { return sourceRate_; }
  Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames) override {
    const auto count = static_cast<uint32_t>(std::min<size_t>(frames, samples_.size() - at_));
    auto buffer = PcmBuffer::make(format_, std::max<uint32_t>(count, 1));
    if (!buffer.ok()) return buffer.error();
    std::copy_n(samples_.data() + at_, count, buffer.value()->int16Data());
    buffer.value()->setFrameLength(count);
    at_ += count;
    return buffer;
  }

 private:
  const std::vector<int16_t>& samples_;
  const AudioFormat format_;
  const double sourceRate_;
  size_t at_ = 0;
};

// Analyzes `samples` as a file sampled at `rate` (made from sound at
// `sourceRate`): read ahead, through analyzeSequence, by an analyzer whose
// model was loaded for files (as the program does when it is given one)
// unless told.
std::vector<TranscriberResult> analyzeFile(
    const std::vector<int16_t>& samples,
    PocketSphinxDecoder::Purpose loadedFor = PocketSphinxDecoder::Purpose::kFile,
    double rate = PocketSphinxAnalyzer::kFormat.sampleRate, double sourceRate = 0) {
  auto transcriber = fastTranscriber();
  PocketSphinxAnalyzer analyzer(transcriber, installedEnglishModel(), loadedFor);
  SamplesFile file(samples, rate, sourceRate);
  const auto through = analyzer.analyzeSequence(file);
  EXPECT_TRUE(through.ok() && through.value().has_value());
  EXPECT_TRUE(analyzer.finalizeAndFinish(*through.value()).ok());
  std::vector<TranscriberResult> results;
  for (;;) {
    auto item = transcriber->results().next();
    auto* result = std::get_if<TranscriberResult>(&item);
    if (result == nullptr) return results;
    results.push_back(*result);
  }
}

// Live audio, and a file, which the analyzer may read ahead of its decoding.
class RecordedSpeech : public ::testing::TestWithParam<bool> {};

TEST_P(RecordedSpeech, IsTranscribed) {
  const bool asFile = GetParam();
  size_t errors = 0, reference = 0;
  for (const auto& recording : librivox()) {
    SCOPED_TRACE(recording.path);
    const auto samples = readWavSamples(recording.path);
    const auto results = asFile ? analyzeFile(samples) : analyze(samples);
    std::string finals;
    bool sawFinal = false, partialBeforeFinal = false;
    double lastStart = -1;
    for (const auto& result : results) {
      EXPECT_FALSE(result.text.empty());
      EXPECT_EQ(result.text.find_first_of("<[+("), std::string::npos) << result.text;
      if (!result.isFinal) {
        partialBeforeFinal |= !sawFinal;
        continue;
      }
      sawFinal = true;
      finals += result.text + " ";
      const double start = result.range.start.seconds();
      EXPECT_GT(start, lastStart);
      EXPECT_LT(start, static_cast<double>(samples.size()) / 16000);
      lastStart = start;
    }
    EXPECT_TRUE(sawFinal);
    EXPECT_TRUE(partialBeforeFinal);
    const auto expected = words(recording.transcript);
    const double rate = wordErrorRate(expected, words(finals));
    RecordProperty(recording.path.substr(recording.path.rfind('/') + 1), finals);
    errors += static_cast<size_t>(rate * static_cast<double>(expected.size()) + 0.5);
    reference += expected.size();
  }
  const double overall = static_cast<double>(errors) / static_cast<double>(reference);
  RecordProperty("word_error_rate", std::to_string(overall));
  // Measured with the chosen settings: 25.4 % live, 33.8 % from a file (whose
  // settings were chosen on many more recordings than these five, where they
  // do better); the bounds leave 20 %.
  EXPECT_LT(overall, asFile ? 0.41 : 0.32);
}

INSTANTIATE_TEST_SUITE_P(PocketSphinxAnalyzer, RecordedSpeech, ::testing::Bool(),
                         [](const auto& testInfo) { return testInfo.param ? "FromAFile" : "Live"; });

// The finals' words and start times.
std::vector<std::pair<std::string, int64_t>> finals(const std::vector<TranscriberResult>& results) {
  std::vector<std::pair<std::string, int64_t>> kept;
  for (const auto& r : results) {
    if (r.isFinal) kept.emplace_back(r.text, r.range.start.value);
  }
  return kept;
}

// An analyzer loaded for live audio that is handed a file decodes it as one
// loaded for files does: the words are the same.
TEST(PocketSphinxAnalyzer, AFileGetsTheFileSearchWhateverTheModelWasLoadedFor) {
  const auto samples = readWavSamples(librivox().front().path);
  const auto loadedForFiles = finals(analyzeFile(samples));
  ASSERT_FALSE(loadedForFiles.empty());
  EXPECT_EQ(finals(analyzeFile(samples, PocketSphinxDecoder::Purpose::kLive)), loadedForFiles);
}

// A live capture's buffers come in whatever sizes the sound server and the
// machine's load make; the words and their times must not follow them.
TEST(PocketSphinxAnalyzer, WordsDoNotDependOnHowTheAudioIsCutIntoBuffers) {
  std::vector<int16_t> samples;
  for (const auto& recording : librivox()) {
    const auto clip = readWavSamples(recording.path);
    samples.insert(samples.end(), clip.begin(), clip.end());
    samples.insert(samples.end(), 16000, 0);  // a second's pause
  }
  const auto whole = finals(analyze(samples));
  ASSERT_GE(whole.size(), 3u);
  std::mt19937 random(11);
  const std::vector<std::pair<std::string, std::function<size_t()>>> cuts = {
      {"800-frame buffers", [] { return size_t{800}; }},
      {"1-frame then 5000-frame buffers", [flip = false]() mutable { return (flip = !flip) ? size_t{1} : size_t{5000}; }},
      {"random sizes up to 6000", [&random] { return std::uniform_int_distribution<size_t>(1, 6000)(random); }},
  };
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(finals(analyze(samples, cut)), whole);
  }
}

// `samples` as a narrow telephone line passes them: a 300 to 3000 Hz band
// with steep edges (four second-order high-pass and eight low-pass sections),
// at a quarter of the level.
std::vector<int16_t> telephoneLine(const std::vector<int16_t>& samples) {
  std::vector<double> signal(samples.begin(), samples.end());
  const auto section = [&signal](double cutoff, bool highPass) {
    const double w = 2 * std::numbers::pi * cutoff / 16000, alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w);
    const double a0 = 1 + alpha, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    const double b1 = (highPass ? -(1 + c) : 1 - c) / a0, b0 = std::abs(b1) / 2, b2 = b0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : signal) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y, v = y;
    }
  };
  for (int i = 0; i < 4; ++i) section(300, true);
  for (int i = 0; i < 8; ++i) section(3000, false);
  std::vector<int16_t> line(signal.size());
  std::transform(signal.begin(), signal.end(), line.begin(), [](double v) { return static_cast<int16_t>(v / 4); });
  return line;
}

// The LibriVox clips one after another, each through `line` (if any) and
// followed by a second of silence, and what they say.
struct Call {
  std::vector<int16_t> samples;
  std::string transcript;
};
Call librivoxCall(const std::function<std::vector<int16_t>(const std::vector<int16_t>&)>& line = {}) {
  Call call;
  for (const auto& recording : librivox()) {
    auto clip = readWavSamples(recording.path);
    if (line) clip = line(clip);
    call.samples.insert(call.samples.end(), clip.begin(), clip.end());
    call.samples.insert(call.samples.end(), 16000, 0);
    call.transcript += recording.transcript + " ";
  }
  return call;
}

// The words of the finals that start at or after sample `from`.
std::vector<std::string> finalWords(const std::vector<TranscriberResult>& results, int64_t from = 0) {
  std::string text;
  for (const auto& r : results) {
    if (r.isFinal && r.range.start.value >= from) text += r.text + " ";
  }
  return words(text);
}

// The samples from the first 10 ms within 20 dB of the loudest: speech from
// the very first sample, as in a word cut close or a recording begun
// mid-sentence.
std::vector<int16_t> fromFirstSound(const std::vector<int16_t>& samples) {
  constexpr size_t kWindow = 160;
  std::vector<double> energy;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double sum = 0;
    for (size_t i = at; i < at + kWindow; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    energy.push_back(sum);
  }
  const double loudest = *std::max_element(energy.begin(), energy.end());
  size_t first = 0;
  while (energy[first] < loudest / 100) ++first;
  return {samples.begin() + static_cast<std::ptrdiff_t>(first * kWindow), samples.end()};
}

// How many of `heard`'s first words `other` has nothing for: the most words
// that an alignment of the two with the fewest edits drops from `heard`'s
// start.
size_t wordsLostAtStart(const std::vector<std::string>& heard, const std::vector<std::string>& other) {
  const auto distance = [&](size_t from) {
    return wordEdits(std::vector<std::string>(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end()), other);
  };
  const size_t fewest = distance(0);
  size_t lost = 0;
  for (size_t dropped = 1; dropped <= heard.size(); ++dropped) {
    if (dropped + distance(dropped) == fewest) lost = dropped;
  }
  return lost;
}

// The engine's front end takes its first frame for the noise floor: a file
// that starts in speech would have its first word taken for noise. The same
// clips with their lead of quiet cut off must start with the words heard
// with it.
TEST(PocketSphinxAnalyzer, AFileThatStartsInSpeechLosesNoWordAtItsStart) {
  for (const auto& recording : librivox()) {
    const auto samples = readWavSamples(recording.path);
    const auto whole = finalWords(analyzeFile(samples));
    const auto cut = finalWords(analyzeFile(fromFirstSound(samples)));
    EXPECT_EQ(wordsLostAtStart(whole, cut), 0u)
        << recording.path << ": " << testing::PrintToString(whole) << ", cut: " << testing::PrintToString(cut);
  }
}

// A file's buffers are as large as its reader and the cores make them (one
// core hands the decoder smaller ones): its words must not follow them. Here
// for a clip that starts in speech, whose lead-in is sought in its first
// second, and for clips between pauses of faint noise, which the engine's
// front end takes for speech where the look-ahead does not: the pauses are
// kept from the search, and each utterance's first frames found, at the same
// samples whatever the buffers.
TEST(PocketSphinxAnalyzer, AFileGivesTheSameWordsWhateverItsBuffers) {
  std::vector<int16_t> paused;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> hiss(-65, 65);
  for (const auto& recording : librivox()) {
    for (int i = 0; i < 3 * 16000; ++i) paused.push_back(static_cast<int16_t>(hiss(random)));
    const auto clip = readWavSamples(recording.path);
    paused.insert(paused.end(), clip.begin(), clip.end());
  }
  const std::vector<std::pair<std::string, std::vector<int16_t>>> files = {
      {"a clip that starts in speech", fromFirstSound(readWavSamples(test::librivoxClip("0920")))},
      {"clips between pauses of faint noise", paused},
  };
  for (const auto& [name, samples] : files) {
    SCOPED_TRACE(name);
    std::vector<std::vector<std::pair<std::string, int64_t>>> heard;
    for (const size_t size : {size_t{4096}, size_t{5120}, size_t{16001}}) {
      auto loaded =
          PocketSphinxDecoder::load(modelPaths(installedEnglishModel()), PocketSphinxDecoder::Purpose::kFile);
      ASSERT_TRUE(loaded.ok());
      PocketSphinxDecoder& decoder = *loaded.value();
      decoder.setPurpose(PocketSphinxDecoder::Purpose::kFile);
      std::vector<TranscriberResult> results;
      const auto publish = [&](TranscriberResult result) { results.push_back(std::move(result)); };
      for (size_t at = 0; at < samples.size(); at += size) {
        decoder.process(std::span<const int16_t>(samples).subspan(at, std::min(size, samples.size() - at)), publish);
      }
      decoder.finish(publish);
      heard.push_back(finals(results));
    }
    EXPECT_FALSE(heard[0].empty());
    EXPECT_EQ(heard[1], heard[0]);
    EXPECT_EQ(heard[2], heard[0]);
  }
}

// A call that moves to a telephone line halfway: live, the words after the
// change are heard as well as a file of that line alone gives them, not
// with the cepstral mean of the first line.
TEST(PocketSphinxAnalyzer, ANewLineMidStreamIsHeardAsWellAsAFileOfItAlone) {
  const Call first = librivoxCall();
  const Call second = librivoxCall(telephoneLine);
  std::vector<int16_t> call = first.samples;
  call.insert(call.end(), second.samples.begin(), second.samples.end());
  const auto reference = words(second.transcript);
  const double live =
      wordErrorRate(reference, finalWords(analyze(call), static_cast<int64_t>(first.samples.size())));
  const double file = wordErrorRate(reference, finalWords(analyzeFile(second.samples)));
  RecordProperty("live_word_error_rate", std::to_string(live));
  RecordProperty("file_word_error_rate", std::to_string(file));
  // Measured: 45 % live, 44 % from the file; 54 % live when the second pass
  // used the mean gathered over both lines.
  EXPECT_LE(live, file + 0.05);
}

// A file recorded in steady noise 10 dB below the speech (a fan, a car): the
// noise reducer takes enough of it out for many more words to come through.
TEST(PocketSphinxAnalyzer, AFileInSteadyNoiseIsHeardThroughIt) {
  const Call call = librivoxCall();
  const double noisy =
      wordErrorRate(words(call.transcript), finalWords(analyzeFile(withPinkNoise(call.samples, 10))));
  RecordProperty("word_error_rate", std::to_string(noisy));
  // Measured: 61 % of the words wrong; 86 % without the noise reducer.
  EXPECT_LE(noisy, 0.72);
}

// A formant synthesiser's voice (espeak-ng's, which the setup installs) has
// sharper spectral peaks and valleys than the voices the model learned, and
// its cepstra stray further from their mean: the model, stretched to each
// utterance's spread, hears most of its words.
TEST(PocketSphinxAnalyzer, ASyntheticVoiceIsHeardWithTheModelStretchedToIt) {
  const std::vector<std::string> sentences = {
      "please call me back when you get this message", "the meeting has been moved to friday morning",
      "i will pick up the children after school",      "can you send me the address of the restaurant",
      "my flight lands at seven in the evening",       "do not forget to bring your umbrella tomorrow"};
  test::TempDir folder;
  std::vector<int16_t> samples;
  std::string transcript;
  for (const auto& sentence : sentences) {
    const std::string wav = folder / "sentence.wav";
    const auto said = test::runProgram({.argv = {"/usr/bin/espeak-ng", "-v", "en-us", "-w", wav, sentence}});
    ASSERT_EQ(said.status, 0) << said.err;
    const auto clip = readWavSamples(wav);
    samples.insert(samples.end(), clip.begin(), clip.end());
    samples.insert(samples.end(), 22050, 0);  // a second's pause, at the voice's rate
    transcript += sentence + " ";
  }
  const double rate = wordErrorRate(
      words(transcript), finalWords(analyzeFile(samples, PocketSphinxDecoder::Purpose::kFile, 22050)));
  RecordProperty("word_error_rate", std::to_string(rate));
  // Measured: 36 % of the words wrong; 62 % with the model as it is.
  EXPECT_LE(rate, 0.45);
}

// A call recorded at 8 kHz (a telephone line, an answering machine), or
// coded from 8 kHz into a file that decodes at more (as opus does): the
// model, trained on 16 kHz speech, is adapted to what the narrow band does to
// its features, and hears more of the words than in the same call read at
// 16 kHz, where it is not.
TEST(PocketSphinxAnalyzer, AFileSampledAt8kHzIsHeardWithTheModelAdaptedToIt) {
  const Call call = librivoxCall(telephoneLine);
  // Nothing above 3.4 kHz is left to fold back: every other sample is the call at 8 kHz.
  std::vector<int16_t> narrow;
  for (size_t i = 0; i < call.samples.size(); i += 2) narrow.push_back(call.samples[i]);
  const auto reference = words(call.transcript);
  const double atWideRate = wordErrorRate(reference, finalWords(analyzeFile(call.samples)));
  const double atNarrowRate =
      wordErrorRate(reference, finalWords(analyzeFile(narrow, PocketSphinxDecoder::Purpose::kFile, 8000)));
  const double codedFromNarrow = wordErrorRate(
      reference, finalWords(analyzeFile(call.samples, PocketSphinxDecoder::Purpose::kFile, 16000, 8000)));
  RecordProperty("word_error_rate_16k", std::to_string(atWideRate));
  RecordProperty("word_error_rate_8k", std::to_string(atNarrowRate));
  RecordProperty("word_error_rate_16k_from_8k", std::to_string(codedFromNarrow));
  // Measured: 30 % of the words wrong at 8 kHz, 35 % at 16 kHz coded from
  // 8 kHz, 48 % at 16 kHz.
  EXPECT_LE(atNarrowRate, atWideRate - 0.03);
  EXPECT_LE(codedFromNarrow, atWideRate - 0.03);
}

// The adaptation is made for the model's own front end, before any sound: a
// model whose feat.params differ (the model itself, in a folder of its own)
// is left as it is.
TEST(PocketSphinxDecoder, AdaptsToNarrowBandOnlyWhereItWasMeasuredAndBeforeAnySound) {
  const ModelPaths installed = modelPaths(installedEnglishModel());
  const struct {
    const char* name;
    std::string was, becomes;  // in feat.params
    bool fedFirst;
    bool adapted;
  } cases[] = {
      {"the model as it is", "", "", false, true},
      {"a filter bank cut at 4 kHz", "-upperf 6800", "-upperf 4000", false, false},
      {"fewer filters", "-nfilt 25", "-nfilt 20", false, false},
      {"after the engine heard sound", "", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    ModelPaths paths = installed;
    paths.acousticModel = folder / "am";
    std::filesystem::create_directory(paths.acousticModel);
    for (const auto& file : std::filesystem::directory_iterator(installed.acousticModel)) {
      std::filesystem::create_symlink(file.path(), paths.acousticModel + "/" + file.path().filename().string());
    }
    if (!c.was.empty()) {
      const std::string params = paths.acousticModel + "/feat.params";
      std::ifstream in(params);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      ASSERT_NE(text.find(c.was), std::string::npos);
      text.replace(text.find(c.was), c.was.size(), c.becomes);
      std::filesystem::remove(params);
      std::ofstream(params) << text;
    }
    auto loaded = PocketSphinxDecoder::load(paths, PocketSphinxDecoder::Purpose::kFile);
    ASSERT_TRUE(loaded.ok());
    PocketSphinxDecoder& decoder = *loaded.value();
    decoder.setPurpose(PocketSphinxDecoder::Purpose::kFile);
    // Ten seconds: past the look-ahead, into the engine.
    if (c.fedFirst) decoder.process(std::vector<int16_t>(160000, 0), [](TranscriberResult) {});
    EXPECT_EQ(decoder.adaptToNarrowBand(), c.adapted);
    // Asked again, the answer stands.
    EXPECT_EQ(decoder.adaptToNarrowBand(), c.adapted);
  }
}

// Sets an environment variable for the life of the owner, then puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (was_) setenv(name_, was_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// A decoder that finds the language model's lexicon in the cache hears
// exactly what one with the whole dictionary hears: words, times and all.
TEST(PocketSphinxAnalyzer, TheLanguageModelsLexiconHearsWhatTheWholeDictionaryHears) {
  const Call call = librivoxCall();
  const auto heard = [&] {
    std::string text;
    for (const auto& r : analyzeFile(call.samples)) {
      if (r.isFinal) text += std::to_string(r.range.start.value) + "+" + std::to_string(r.range.duration.value) +
                             " " + r.text + "\n";
    }
    return text;
  };
  std::string whole;
  {
    const ScopedEnv noCache("XDG_CACHE_HOME", "/proc/self/none");  // can be neither read nor made
    whole = heard();
  }
  test::TempDir cache;
  const ScopedEnv inCache("XDG_CACHE_HOME", cache.path());
  EXPECT_EQ(heard(), whole);  // loaded with the whole dictionary, and wrote the lexicon
  const auto model = modelPaths(installedEnglishModel());
  const auto lexicon = findLexicon(cache / "listen/lexicons", model);
  ASSERT_TRUE(lexicon.has_value());
  EXPECT_LT(std::filesystem::file_size(*lexicon), std::filesystem::file_size(model.dictionary) * 2 / 3);
  EXPECT_EQ(heard(), whole);
}

}  // namespace
}  // namespace listener
