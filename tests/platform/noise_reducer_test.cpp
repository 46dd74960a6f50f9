// The noise reducer on real speech, clean and in steady noise.
#include "platform/speech/noise_reducer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/speech_data.h"

namespace listener {
namespace {

using test::librivoxClip;
using test::readWavSamples;
using test::withPinkNoise;

// Runs `samples` through a reducer in buffers of the given sizes, in turn.
std::vector<int16_t> reduce(const std::vector<int16_t>& samples, const std::vector<size_t>& sizes) {
  NoiseReducer reducer;
  EXPECT_TRUE(reducer.ready());
  std::vector<int16_t> out;
  for (size_t at = 0, turn = 0; at < samples.size(); ++turn) {
    const size_t size = std::min(sizes[turn % sizes.size()], samples.size() - at);
    reducer.process(std::span<const int16_t>(samples).subspan(at, size), out);
    at += size;
  }
  reducer.finish(out);
  return out;
}

// Five card names of pocketsphinx-testdata, one after another: real speech
// whose pauses are 29 dB and more below its words.
std::vector<int16_t> cardNames() {
  std::vector<int16_t> samples;
  for (const char* card : {"001", "002", "003", "004", "005"}) {
    const auto name = readWavSamples(std::string("/usr/share/pocketsphinx/test/data/cards/") + card + ".wav");
    samples.insert(samples.end(), name.begin(), name.end());
  }
  return samples;
}

// Two LibriVox clips, their pauses 22 to 26 dB below their words, with a
// second's silence between them.
std::vector<int16_t> speech() {
  auto samples = readWavSamples(librivoxClip("0880"));
  samples.insert(samples.end(), 16000, 0);
  const auto second = readWavSamples(librivoxClip("0920"));
  samples.insert(samples.end(), second.begin(), second.end());
  return samples;
}

// A second from the middle of a sentence, cut with no pause around it: its
// weak sounds are within 15 dB of its strong ones, as in steady noise.
std::vector<int16_t> closeCut() {
  const auto sentence = readWavSamples(librivoxClip("0870"));
  return {sentence.begin() + 11200, sentence.begin() + 27200};
}

double powerOf(const std::vector<double>& signal, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += signal[i] * signal[i];
  return sum / static_cast<double>(to - from);
}

// Clean speech, whose pauses are far quieter than its words, comes back
// sample for sample, however it is cut into buffers; so does every length of
// input, down to none, and speech cut close around its words.
TEST(NoiseReducer, CleanSpeechComesBackUntouchedWhateverTheBuffers) {
  const auto clean = cardNames();
  for (const auto& sizes : std::vector<std::vector<size_t>>{{4096}, {1, 5000}, {255, 257, 13}}) {
    SCOPED_TRACE(sizes.front());
    EXPECT_EQ(reduce(clean, sizes), clean);
  }
  for (const size_t length : {0, 1, 255, 256, 511, 513, 47999, 48001}) {
    SCOPED_TRACE(length);
    const std::vector<int16_t> part(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(reduce(part, {1000}), part);
  }
  const auto cut = closeCut();
  EXPECT_EQ(reduce(cut, {4096}), cut);
}

// In steady pink noise 10 dB below the speech, the pause between the clips
// gets quieter and the speech comes closer to the clean recording (measured:
// the noise 9 dB lower in the pause, 2.6 dB lower over all).
TEST(NoiseReducer, SteadyNoiseIsTakenOutOfPausesAndSpeech) {
  const auto clean = speech();
  const auto noisy = withPinkNoise(clean, 10);
  const auto reduced = reduce(noisy, {4096});
  ASSERT_EQ(reduced.size(), noisy.size());
  const size_t pause = readWavSamples(librivoxClip("0880")).size();
  std::vector<double> before(noisy.size()), after(noisy.size());
  for (size_t i = 0; i < noisy.size(); ++i) {
    before[i] = noisy[i] - static_cast<double>(clean[i]);
    after[i] = reduced[i] - static_cast<double>(clean[i]);
  }
  // The middle of the pause, away from the words' edges.
  const double pauseBefore = powerOf(before, pause + 4000, pause + 12000);
  const double pauseAfter = powerOf(after, pause + 4000, pause + 12000);
  EXPECT_LT(10 * std::log10(pauseAfter / pauseBefore), -6.0);
  // What remains of the noise over all, speech included.
  const double errorBefore = powerOf(before, 0, before.size());
  const double errorAfter = powerOf(after, 0, after.size());
  EXPECT_LT(10 * std::log10(errorAfter / errorBefore), -1.5);
}

}  // namespace
}  // namespace listener
