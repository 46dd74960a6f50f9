// Moves the model's means to one voice, from the sound of its speech alone.
//
// The acoustic model's Gaussians (its codebooks, one set for each of the
// three streams of features: cepstra, deltas, double deltas) are taken
// together as one mixture of all the sounds the model knows, and the shift and
// scale of each coefficient of their means that make an utterance's frames
// most likely under it are fitted (maximum-likelihood linear regression with
// a diagonal map, one pass of EM, no transcript). Fitted before the utterance
// is decoded, it moves the model towards a voice, channel or noise it was not
// trained on. The map is drawn towards no change by a prior worth a number of
// frames, so that a word said alone moves the model little.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/speech/cepstral_spread.h"

namespace listener {

// The streams of the model's features, each of a frame's cepstra or their
// differences.
inline constexpr size_t kFeatureStreams = 3;

// One stream's affine map of the model's means: mean' = a mean + b.
struct StreamMap {
  std::array<std::array<double, kCepstralCoefficients>, kCepstralCoefficients> a{};
  std::array<double, kCepstralCoefficients> b{};
  static StreamMap identity();
};
using ModelMap = std::array<StreamMap, kFeatureStreams>;

// How many frames of speech the fit's prior of no change is worth, for the
// shift of each coefficient and for its scale.
struct FitPrior {
  double shiftFrames = 0;
  double scaleFrames = 0;
};

class ModelGaussians {
 public:
  // The means and variances of the model in `folder`; none when they cannot
  // be read or are not three streams of 13.
  static std::unique_ptr<ModelGaussians> read(const std::string& folder);

  // The map that fits the model, moved first by `base` with its variances
  // scaled by `varianceScale` (per coefficient, the same in each stream), to
  // `cepstra`: frames of kCepstralCoefficients, row by row, which it
  // normalises by their mean as the engine does.
  // Composed with `base` (the fit after it). None when the frames are too few
  // to fit anything.
  std::optional<ModelMap> fit(const ModelMap& base, std::span<const double> varianceScale,
                              std::span<const float> cepstra, const FitPrior& prior) const;
  // The log likelihood of a frame of `cepstra` (normalised so), on average, under the
  // mixture of all the model's Gaussians moved by `map` (less a constant).
  double logLikelihood(const ModelMap& map, std::span<const double> varianceScale,
                       std::span<const float> cepstra) const;

 private:
  ModelGaussians() = default;
  size_t count_ = 0;  // Gaussians of each stream
  // [stream][gaussian][coefficient]
  std::array<std::vector<float>, kFeatureStreams> means_, variances_;
};

}  // namespace listener
