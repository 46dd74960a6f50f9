#include "platform/speech/whisper/log_mel.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <numbers>

namespace listener::whisper {
namespace {

constexpr int kSpectrumBins = kFftSize / 2 + 1;
constexpr int kPad = kFftSize / 2;  // reflected samples before the first frame's centre and after the last's
constexpr float kLeast = 1e-10f;    // the smallest power the log takes
constexpr float kRange = 8.0f;      // log10 units kept below the loudest value
// log10 through the natural log: the C library's log10f takes several times
// as long as its logf, and was most of the work.
constexpr float kLog10OfE = static_cast<float>(std::numbers::log10e);

// FFTW's planner keeps global state: plans are made and destroyed under this,
// and executed without it.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;  // Hz a mel
constexpr double kLogStart = 1000.0;         // Hz
constexpr double kLogStartMel = kLogStart / kLinearStep;

double hertzToMel(double hertz) {
  const double logStep = std::log(6.4) / 27.0;
  return hertz < kLogStart ? hertz / kLinearStep : kLogStartMel + std::log(hertz / kLogStart) / logStep;
}

double melToHertz(double mel) {
  const double logStep = std::log(6.4) / 27.0;
  return mel < kLogStartMel ? kLinearStep * mel : kLogStart * std::exp(logStep * (mel - kLogStartMel));
}

// Sample `i` of the input with kHopLength zeros appended (`length` samples in
// all), reflected about its first and last samples where `i` falls outside,
// as often as it takes for a short input.
float paddedSample(std::span<const float> samples, std::ptrdiff_t i, std::ptrdiff_t length) {
  const std::ptrdiff_t period = 2 * (length - 1);
  i %= period;
  if (i < 0) i += period;
  if (i >= length) i = period - i;
  return i < static_cast<std::ptrdiff_t>(samples.size()) ? samples[static_cast<size_t>(i)] : 0.0f;
}

}  // namespace

void LogMel::PlanFree::operator()(fftwf_plan_s* plan) const noexcept {
  const std::lock_guard lock(plannerMutex());
  fftwf_destroy_plan(plan);
}

LogMel::LogMel(int bins)
    : bins_(bins),
      hann_(kFftSize),
      frame_(kFftSize),
      spectrum_(2 * kSpectrumBins),
      power_(kSpectrumBins) {
  // The filters as librosa makes them by default (Slaney scale and area
  // normalisation, 0 to 8 kHz), in double precision like it, then rounded.
  std::vector<double> edges(bins_ + 2);
  const double top = hertzToMel(kSampleRate / 2.0);
  for (int i = 0; i < bins_ + 2; ++i) edges[i] = melToHertz(top * i / (bins_ + 1));
  offsets_.push_back(0);
  for (int band = 0; band < bins_; ++band) {
    const double low = edges[band], centre = edges[band + 1], high = edges[band + 2];
    const double scale = 2.0 / (high - low);
    int first = kSpectrumBins;
    for (int k = 0; k < kSpectrumBins; ++k) {
      const double hertz = static_cast<double>(k) * kSampleRate / kFftSize;
      const double weight = std::min((hertz - low) / (centre - low), (high - hertz) / (high - centre));
      if (weight <= 0.0) continue;
      if (first == kSpectrumBins) first = k;
      // A triangle is one run of bins; fill any gap a rounding could leave.
      weights_.resize(offsets_.back() + (k - first), 0.0f);
      weights_.push_back(static_cast<float>(weight * scale));
    }
    first_.push_back(first == kSpectrumBins ? 0 : first);
    offsets_.push_back(static_cast<int>(weights_.size()));
  }
  // Periodic: the window of a 401-point Hann without its last point.
  for (int n = 0; n < kFftSize; ++n) {
    hann_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
  }
  const std::lock_guard lock(plannerMutex());
  plan_.reset(fftwf_plan_dft_r2c_1d(kFftSize, frame_.data(), reinterpret_cast<fftwf_complex*>(spectrum_.data()),
                                    FFTW_ESTIMATE));
}

LogMel::~LogMel() = default;
LogMel::LogMel(LogMel&&) noexcept = default;
LogMel& LogMel::operator=(LogMel&&) noexcept = default;

int LogMel::compute(std::span<const float> samples, std::vector<float>& out) {
  const auto count = static_cast<std::ptrdiff_t>(samples.size());
  const int frames = static_cast<int>(samples.size() / kHopLength) + 1;
  const std::ptrdiff_t length = count + kHopLength;
  out.resize(static_cast<size_t>(bins_) * frames);
  float loudest = std::log(kLeast) * kLog10OfE;
  for (int f = 0; f < frames; ++f) {
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(f) * kHopLength - kPad;
    if (start >= 0 && start + kFftSize <= count) {
      const float* from = samples.data() + start;
      for (int n = 0; n < kFftSize; ++n) frame_[n] = from[n] * hann_[n];
    } else {
      for (int n = 0; n < kFftSize; ++n) frame_[n] = paddedSample(samples, start + n, length) * hann_[n];
    }
    fftwf_execute(plan_.get());
    for (int k = 0; k < kSpectrumBins; ++k) {
      const float re = spectrum_[2 * k], im = spectrum_[2 * k + 1];
      power_[k] = re * re + im * im;
    }
    for (int band = 0; band < bins_; ++band) {
      const float* power = power_.data() + first_[band];
      float sum = 0.0f;
      for (int w = offsets_[band], k = 0; w < offsets_[band + 1]; ++w, ++k) sum += weights_[w] * power[k];
      const float value = std::log(std::max(sum, kLeast)) * kLog10OfE;
      loudest = std::max(loudest, value);
      out[static_cast<size_t>(band) * frames + f] = value;
    }
  }
  const float floor = loudest - kRange;
  for (float& value : out) value = (std::max(value, floor) + 4.0f) / 4.0f;
  return frames;
}

void LogMel::window(const std::vector<float>& mel, int frames, int from, int count, float* window, int bins) {
  count = std::clamp(std::min(count, frames - from), 0, kWindowFrames);
  for (int band = 0; band < bins; ++band) {
    float* row = window + static_cast<size_t>(band) * kWindowFrames;
    if (count > 0) {
      const float* source = mel.data() + static_cast<size_t>(band) * frames + from;
      std::copy(source, source + count, row);
    }
    std::fill(row + count, row + kWindowFrames, 0.0f);
  }
}

}  // namespace listener::whisper
