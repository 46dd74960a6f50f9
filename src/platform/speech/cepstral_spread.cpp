#include "platform/speech/cepstral_spread.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace listener {
namespace {

// The spread of common speech: the median over the utterances of the tuning
// half of bench/corpus.py, each coefficient's standard deviation about the
// utterance's own mean over the frames the detector hears as speech (the
// speech segmenter's frames, with the model's front end). Wide band: its
// 230 utterances recorded at 16 kHz; narrow band: 277 utterances of its
// 8 kHz voice and its telephone-band, mu-law and GSM copies. Coefficient 0 is
// the frame's loudness: its spread is how much pause and lead the detector
// left around the words, not the voice, and it is never scaled.
constexpr std::array<float, kCepstralCoefficients> kWideBand = {
    0.0f, 16.933f, 13.300f, 17.384f, 17.758f, 12.556f, 15.474f, 15.396f, 13.305f, 14.334f, 11.391f, 10.476f, 9.978f};
constexpr std::array<float, kCepstralCoefficients> kNarrowBand = {
    0.0f, 15.027f, 13.691f, 17.001f, 15.892f, 13.824f, 14.165f, 14.288f, 13.371f, 12.293f, 11.609f, 10.729f, 8.862f};

// How far the spread of one utterance of common speech strays from that of
// the median: for each coefficient, the standard deviation of the log of
// their ratio over the same half's 60 utterances of human and synthetic
// voices that are not formant synthesis (a formant synthesiser's stray 0.4 to
// 0.55 in every coefficient, all the same way). Only the part of an
// utterance's ratio beyond this stretches the model: an ordinary voice is
// heard by the model as it is.
constexpr std::array<double, kCepstralCoefficients> kCommonStray = {
    0.0, 0.28, 0.25, 0.29, 0.22, 0.21, 0.17, 0.18, 0.19, 0.22, 0.12, 0.18, 0.16};

// The utterance's spread is believed as if common speech had been heard for
// this many frames beside it (3 s): a word said alone, with few frames, is
// heard nearly as it is, a long utterance by its own spread.
//
// On the tuning half (bench/tune.py; pooled word errors 37.5 % without):
// stretched by the whole ratio of spreads, with no prior, the common spread
// taken as all frames' pooled spread: 37.5 % (the formant synthesiser 70.0 %
// -> 49.7 %, the card names 16.1 % -> 28.9 %). By the median's: half the
// ratio (its square root) 35.3 % (the animal names 92.6 % -> 98.5 %); with
// 100 frames of prior 35.3 % (animal names 93.4 %); the whole ratio with 100,
// 34.8 % (animal names 96.3 %); half the ratio with 300, 35.2 %, and in
// narrow band too, 34.7 % (the synthesiser 49.3 %, the 8 kHz voice 31.4 % ->
// 30.2 %, the animal names 93.8 %: worse by more than a point). With only the
// stray beyond the common one: half the ratio 35.9 %, the whole ratio 35.3 %
// (the synthesiser 52.7 %, the lossy and 8 kHz copies 1 to 3 points better,
// no kind worse by more than 0.7, the animal names, the card names and the
// kal voices within 0.2 of where they were). Scaling coefficient 0 as well
// made every kind but the synthesiser worse (46.5 %).
constexpr double kPriorFrames = 300;
// Bounds on the stretch, should an utterance's spread be far from speech's.
constexpr double kLeast = 0.5, kMost = 2.0;

}  // namespace

std::vector<double> spreadScale(std::span<const float> spread, int64_t frames, bool narrowBand) {
  const auto& common = narrowBand ? kNarrowBand : kWideBand;
  if (spread.size() != kCepstralCoefficients || frames <= 0) return {};
  std::vector<double> scale(kCepstralCoefficients, 1.0);
  const auto heard = static_cast<double>(frames);
  for (size_t i = 1; i < kCepstralCoefficients; ++i) {
    const double expected = common[i];
    const double variance =
        (heard * spread[i] * spread[i] + kPriorFrames * expected * expected) / (heard + kPriorFrames);
    const double stray = std::log(std::sqrt(variance) / expected);
    const double beyond = std::copysign(std::max(0.0, std::fabs(stray) - kCommonStray[i]), stray);
    scale[i] = std::clamp(std::exp(beyond), kLeast, kMost);
  }
  if (std::all_of(scale.begin(), scale.end(), [](double s) { return s == 1.0; })) return {};
  return scale;
}

}  // namespace listener
