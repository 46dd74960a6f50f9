#include "platform/speech/voice_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace listener {
namespace {

constexpr size_t kWidth = kCepstralCoefficients;
// The engine floors the model's variances so (its -varfloor).
constexpr float kVarianceFloor = 1e-4f;
// Gaussians this far (in log likelihood) below a frame's likeliest hold
// none of it.
constexpr float kNegligible = 12.0f;
// The frames on each side a frame's double deltas reach.
constexpr size_t kReach = 3;
// Bounds on the fitted scale of a coefficient, should a sound be far from speech.
constexpr double kLeastScale = 0.5, kMostScale = 2.0;

// A file of the model's Gaussian parameters, in the trainer's binary form: a
// text header up to "endhdr\n", a word that gives the byte order, then the
// counts and the values, [codebook][stream][density][coefficient].
struct Parameters {
  size_t codebooks = 0, densities = 0;
  std::vector<float> values;
};

std::optional<Parameters> readParameters(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  bool header = false;
  for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
    if (line.find("endhdr") != std::string::npos) {
      header = true;
      break;
    }
  }
  if (!header) return std::nullopt;
  const auto word = [&in](bool swap) -> std::optional<uint32_t> {
    uint32_t value = 0;
    if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) return std::nullopt;
    return swap ? __builtin_bswap32(value) : value;
  };
  const auto order = word(false);
  if (!order || (*order != 0x11223344u && *order != 0x44332211u)) return std::nullopt;
  const bool swap = *order == 0x44332211u;
  const auto codebooks = word(swap), streams = word(swap), densities = word(swap);
  if (!codebooks || !streams || !densities || *streams != kFeatureStreams) return std::nullopt;
  for (size_t stream = 0; stream < kFeatureStreams; ++stream) {
    if (word(swap) != kWidth) return std::nullopt;
  }
  const auto total = word(swap);
  const size_t count = static_cast<size_t>(*codebooks) * *densities;
  if (count == 0 || count > (1u << 20) || !total || *total != count * kFeatureStreams * kWidth) return std::nullopt;
  Parameters parameters{.codebooks = *codebooks, .densities = *densities, .values = std::vector<float>(*total)};
  std::vector<float>& values = parameters.values;
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)))) {
    return std::nullopt;
  }
  if (swap) {
    for (float& value : values) {
      uint32_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      bits = __builtin_bswap32(bits);
      std::memcpy(&value, &bits, sizeof bits);
    }
  }
  if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) return std::nullopt;
  return parameters;
}

// One stream's features of frame `t` of `cepstra` (as the model's 1s_c_d_dd
// front end makes them): the cepstra, their difference over two frames each
// way, and the difference of those differences a frame apart.
void features(std::span<const float> cepstra, size_t t, size_t stream, float* out) {
  const auto at = [&](size_t frame, size_t i) { return cepstra[frame * kWidth + i]; };
  for (size_t i = 0; i < kWidth; ++i) {
    if (stream == 0) {
      out[i] = at(t, i);
    } else if (stream == 1) {
      out[i] = at(t + 2, i) - at(t - 2, i);
    } else {
      out[i] = (at(t + 3, i) - at(t - 1, i)) - (at(t + 1, i) - at(t - 3, i));
    }
  }
}

// A stream's Gaussians as the map moved them: their means, and what their
// likelihoods need of their variances.
struct Moved {
  std::vector<float> mean, precision, constant;
};

std::vector<float> moveMeans(std::span<const float> means, const StreamMap& map) {
  std::vector<float> moved(means.size());
  for (size_t g = 0; g < means.size() / kWidth; ++g) {
    for (size_t i = 0; i < kWidth; ++i) {
      double value = map.b[i];
      for (size_t j = 0; j < kWidth; ++j) value += map.a[i][j] * means[g * kWidth + j];
      moved[g * kWidth + i] = static_cast<float>(value);
    }
  }
  return moved;
}

Moved moveGaussians(std::span<const float> means, std::span<const float> variances, const StreamMap& map,
                    std::span<const double> varianceScale) {
  Moved moved{.mean = moveMeans(means, map), .precision = std::vector<float>(variances.size()),
              .constant = std::vector<float>(variances.size() / kWidth)};
  for (size_t g = 0; g < moved.constant.size(); ++g) {
    double logDeterminant = 0;
    for (size_t i = 0; i < kWidth; ++i) {
      const double variance = variances[g * kWidth + i] * (varianceScale.empty() ? 1.0 : varianceScale[i]);
      moved.precision[g * kWidth + i] = static_cast<float>(1.0 / variance);
      logDeterminant += std::log(variance);
    }
    moved.constant[g] = static_cast<float>(-0.5 * logDeterminant);
  }
  return moved;
}

// Shares frame `x` among the Gaussians, all equally likely beforehand, by how
// likely each makes it (`share`, 0 where negligible); returns the frame's log
// likelihood under their mixture, less a constant.
double shareFrame(const Moved& gaussians, const float* x, std::vector<float>& share) {
  const size_t count = gaussians.constant.size();
  float best = -INFINITY;
  for (size_t g = 0; g < count; ++g) {
    const float* m = &gaussians.mean[g * kWidth];
    const float* p = &gaussians.precision[g * kWidth];
    float distance = 0;
    for (size_t i = 0; i < kWidth; ++i) distance += (x[i] - m[i]) * (x[i] - m[i]) * p[i];
    share[g] = gaussians.constant[g] - 0.5f * distance;
    best = std::max(best, share[g]);
  }
  double total = 0;
  for (size_t g = 0; g < count; ++g) {
    share[g] = share[g] > best - kNegligible ? std::exp(share[g] - best) : 0.0f;
    total += share[g];
  }
  for (size_t g = 0; g < count; ++g) share[g] = static_cast<float>(share[g] / total);
  return best + std::log(total) - std::log(static_cast<double>(count));
}

// The frames less their mean, as the engine normalises an utterance.
std::vector<float> lessMean(std::span<const float> cepstra) {
  const size_t frames = cepstra.size() / kWidth;
  std::array<double, kWidth> mean{};
  for (size_t t = 0; t < frames; ++t) {
    for (size_t i = 0; i < kWidth; ++i) mean[i] += cepstra[t * kWidth + i];
  }
  std::vector<float> normalised(cepstra.begin(), cepstra.begin() + static_cast<std::ptrdiff_t>(frames * kWidth));
  for (size_t t = 0; t < frames; ++t) {
    for (size_t i = 0; i < kWidth; ++i) {
      normalised[t * kWidth + i] -= static_cast<float>(mean[i] / static_cast<double>(frames));
    }
  }
  return normalised;
}

StreamMap compose(const StreamMap& after, const StreamMap& before) {
  StreamMap composed;
  for (size_t i = 0; i < kWidth; ++i) {
    composed.b[i] = after.b[i];
    for (size_t j = 0; j < kWidth; ++j) {
      double value = 0;
      for (size_t k = 0; k < kWidth; ++k) value += after.a[i][k] * before.a[k][j];
      composed.a[i][j] = value;
      composed.b[i] += after.a[i][j] * before.b[j];
    }
  }
  return composed;
}

}  // namespace

StreamMap StreamMap::identity() {
  StreamMap map;
  for (size_t i = 0; i < kWidth; ++i) map.a[i][i] = 1.0;
  return map;
}

std::unique_ptr<ModelGaussians> ModelGaussians::read(const std::string& folder) {
  const auto means = readParameters(folder + "/means");
  const auto variances = readParameters(folder + "/variances");
  if (!means || !variances || means->codebooks != variances->codebooks || means->densities != variances->densities) {
    return nullptr;
  }
  std::unique_ptr<ModelGaussians> model(new ModelGaussians());
  model->count_ = means->codebooks * means->densities;
  // Gathered by stream, all codebooks together.
  const size_t block = means->densities * kWidth;
  for (size_t stream = 0; stream < kFeatureStreams; ++stream) {
    for (size_t codebook = 0; codebook < means->codebooks; ++codebook) {
      const auto from = static_cast<std::ptrdiff_t>((codebook * kFeatureStreams + stream) * block);
      const auto take = [&](const std::vector<float>& all, std::vector<float>& to) {
        to.insert(to.end(), all.begin() + from, all.begin() + from + static_cast<std::ptrdiff_t>(block));
      };
      take(means->values, model->means_[stream]);
      take(variances->values, model->variances_[stream]);
    }
    for (float& variance : model->variances_[stream]) variance = std::max(variance, kVarianceFloor);
  }
  return model;
}

double ModelGaussians::logLikelihood(const ModelMap& map, std::span<const double> varianceScale,
                                     std::span<const float> heard) const {
  const size_t frames = heard.size() / kWidth;
  if (frames < 2 * kReach + 1) return 0;
  const std::vector<float> cepstra = lessMean(heard);
  std::vector<float> share(count_);
  std::array<float, kWidth> x;
  double total = 0;
  for (size_t stream = 0; stream < kFeatureStreams; ++stream) {
    const Moved gaussians = moveGaussians(means_[stream], variances_[stream], map[stream], varianceScale);
    for (size_t t = kReach; t + kReach < frames; ++t) {
      features(cepstra, t, stream, x.data());
      total += shareFrame(gaussians, x.data(), share);
    }
  }
  return total / static_cast<double>(frames - 2 * kReach);
}

std::optional<ModelMap> ModelGaussians::fit(const ModelMap& base, std::span<const double> varianceScale,
                                            std::span<const float> heard, const FitPrior& prior) const {
  const size_t frames = heard.size() / kWidth;
  if (frames < 2 * kReach + 1 || (!varianceScale.empty() && varianceScale.size() != kWidth)) return std::nullopt;
  const std::vector<float> cepstra = lessMean(heard);
  const double used = static_cast<double>(frames - 2 * kReach);
  ModelMap fitted;
  std::vector<float> share(count_);
  std::vector<double> occupancy(count_), sums(count_ * kWidth);
  std::array<float, kWidth> x;
  for (size_t stream = 0; stream < kFeatureStreams; ++stream) {
    const Moved moved = moveGaussians(means_[stream], variances_[stream], base[stream], varianceScale);
    // Expectation: each frame shared among the Gaussians.
    std::fill(occupancy.begin(), occupancy.end(), 0.0);
    std::fill(sums.begin(), sums.end(), 0.0);
    for (size_t t = kReach; t + kReach < frames; ++t) {
      features(cepstra, t, stream, x.data());
      shareFrame(moved, x.data(), share);
      for (size_t g = 0; g < count_; ++g) {
        if (share[g] == 0.0f) continue;
        occupancy[g] += share[g];
        for (size_t i = 0; i < kWidth; ++i) sums[g * kWidth + i] += share[g] * x[i];
      }
    }
    // Maximisation, coefficient by coefficient (the variances are diagonal):
    // the shift and scale that best predict the frames' coefficient from the
    // means of the Gaussians that hold them, weighed by their precision.
    StreamMap map = StreamMap::identity();
    for (size_t i = 0; i < kWidth; ++i) {
      double weights = 0, weightedMeans = 0, weightedSquares = 0, targets = 0, weightedTargets = 0;
      for (size_t g = 0; g < count_; ++g) {
        if (occupancy[g] == 0.0) continue;
        const double precision = moved.precision[g * kWidth + i];
        const double mean = moved.mean[g * kWidth + i];
        const double weight = occupancy[g] * precision;
        const double target = sums[g * kWidth + i] * precision;
        weights += weight;
        weightedMeans += weight * mean;
        weightedSquares += weight * mean * mean;
        targets += target;
        weightedTargets += target * mean;
      }
      // The prior: so many frames' worth of the same statistics that want no
      // shift and a scale of 1.
      const double shiftPull = weights * prior.shiftFrames / used;
      const double scalePull = weightedSquares * prior.scaleFrames / used;
      weights += shiftPull;
      weightedSquares += scalePull;
      weightedTargets += scalePull;
      const double determinant = weights * weightedSquares - weightedMeans * weightedMeans;
      if (!(determinant > 1e-12 * weights * weightedSquares)) return std::nullopt;
      const double scale = (weights * weightedTargets - weightedMeans * targets) / determinant;
      const double shift = (weightedSquares * targets - weightedMeans * weightedTargets) / determinant;
      if (!std::isfinite(scale) || !std::isfinite(shift)) return std::nullopt;
      map.a[i][i] = std::clamp(scale, kLeastScale, kMostScale);
      map.b[i] = shift;
    }
    fitted[stream] = compose(map, base[stream]);
  }
  return fitted;
}

}  // namespace listener
