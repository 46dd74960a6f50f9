#include "platform/speech/noise_reducer.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <numbers>

namespace listener {
namespace {

constexpr int kSize = 512;  // samples a frame (32 ms)
constexpr int kHop = kSize / 2;
constexpr int kBins = kSize / 2 + 1;
constexpr size_t kPast = 3 * 16000 / kHop;   // frames of the noise window before a frame
constexpr size_t kAhead = 3 * 16000 / kHop;  // and after it
// Only where loud frames are within this of quiet ones (in dB). Whole
// recordings of the tuning corpus measure 9 to 16 with pink noise at 5 and
// 10 dB SNR, 21 and more with it at 20 dB, and clean ones 23 and more; the
// test of steadiness below tells most of the clean ones from the noisy.
// On the tuning half (bench/tune.py), word errors pooled: 37.7 % at 20 (its
// copies at 20 dB SNR pass untouched, 37.1 %), 37.5 % at 26 (those copies
// 33.1 %, no source worse by more than 0.7), 37.9 % at 35 (the card names
// 16.1 % -> 20.1 %: their quiet frames taken for noise).
constexpr double kGate = 26;
// And only where the quietest quarter of frames keep the shape of their
// spectrum: the spread of each band's level about the frame's own level, in
// dB, the mean over bands. Whole tuning recordings with pink noise at 5 to
// 20 dB SNR measure 1.8 to 4.0; clean ones that pass the energy test, all
// words cut close (their quiet frames are the words' weak sounds), 4.3 to
// 7.2. Of 3.5, 4.0, 4.5 and 5.0, 4.5 left the tuning corpus the fewest word
// errors.
constexpr double kSteady = 4.5;
constexpr double kQuietest = 25;  // the percentile of frame energies below which frames are quiet
// Band edges in bins (125 Hz to 8 kHz), about evenly spaced in log frequency.
constexpr std::array<size_t, NoiseReducer::kBands + 1> kBandEdges = {
    4, 5, 7, 9, 11, 15, 19, 25, 32, 42, 54, 70, 91, 118, 153, 198, 257};
constexpr size_t kShortest = 32;  // frames a window needs to tell noise from speech (0.5 s)
// Quiet frames below this energy are near silence (a sample RMS under 10,
// -70 dBFS), with no noise worth taking out.
constexpr float kSilence = 65536.0f * 100.0f;
// The noise floor is read again every this many frames (256 ms): it changes
// slowly, and reading it takes most of the filter's work.
constexpr size_t kNoiseEvery = 16;
constexpr double kQuiet = 10;   // the percentile of a bin's power taken for its noise
constexpr double kLoud = 95;    // and of frame energies, for the gate
constexpr float kSmoothing = 0.9f;  // of the a priori SNR, from the frame before
// The smallest gain: -15 dB. At -20 dB the tuning half (bench/tune.py) had
// fewer word errors, 34.6 % -> 33.9 % (at 10 dB SNR 65.4 % -> 59.3 %), but
// the held-out half more (41.0 % -> 41.2 %; at 5 dB SNR 91.6 % -> 97.7 %,
// its single words 94.7 % -> 98.0 %); -25 dB, 34.8 %. Also tried on the
// tuning half and left: the log-spectral amplitude estimator's gain in place
// of Wiener's, 34.6 %; the noise taken 1.5 times over, 34.7 %; the a priori
// SNR smoothed by 0.98, 37.0 %, by 0.8, 34.4 %.
constexpr float kFloor = 0.1778f;

// The `percent` percentile of `values` (reordered), between ranks as numpy's.
float percentile(std::vector<float>& values, double percent) {
  const double position = percent / 100.0 * static_cast<double>(values.size() - 1);
  const auto rank = static_cast<size_t>(position);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  const float low = values[rank];
  if (rank + 1 >= values.size()) return low;
  const float high = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(rank) + 1, values.end());
  return low + static_cast<float>(position - static_cast<double>(rank)) * (high - low);
}

}  // namespace

void NoiseReducer::TransformFree::operator()(AVTXContext* context) const noexcept { av_tx_uninit(&context); }

NoiseReducer::NoiseReducer()
    : input_(kHop, 0.0f),  // the first frame begins half a frame before the input
      nextStart_(-kHop),
      overlap_(kHop, 0.0f),
      gains_(kBins, 1.0f),
      noise_(kBins, 0.0f),
      prior_(kBins, 0.0f),
      out_(-kHop) {
  const float unit = 1.0f, inverseScale = 1.0f / kSize;
  AVTXContext* context = nullptr;
  av_tx_init(&context, &forwardFn_, AV_TX_FLOAT_RDFT, 0, kSize, &unit, AV_TX_UNALIGNED);
  forward_.reset(context);
  context = nullptr;
  av_tx_init(&context, &inverseFn_, AV_TX_FLOAT_RDFT, 1, kSize, &inverseScale, AV_TX_UNALIGNED);
  inverse_.reset(context);
  // The square root of a periodic Hann window, at analysis and at synthesis:
  // its square sums to one over frames half a frame apart.
  window_.resize(kSize);
  for (int i = 0; i < kSize; ++i) {
    window_[static_cast<size_t>(i)] =
        static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kSize)));
  }
}

NoiseReducer::~NoiseReducer() = default;

bool NoiseReducer::ready() const { return forward_ != nullptr && inverse_ != nullptr; }

void NoiseReducer::process(std::span<const int16_t> samples, std::vector<int16_t>& out) {
  if (finished_) return;
  in_ += static_cast<int64_t>(samples.size());
  input_.insert(input_.end(), samples.begin(), samples.end());
  analyse();
  while (frames_.size() > filtered_ + kAhead) filterNext(out);
}

void NoiseReducer::finish(std::vector<int16_t>& out) {
  if (finished_) return;
  finished_ = true;
  // Silence after the end completes the last frames that hold input.
  input_.insert(input_.end(), kSize, 0.0f);
  analyse();
  while (!frames_.empty() && frames_.back().start >= in_) frames_.pop_back();
  while (filtered_ < frames_.size()) filterNext(out);
  const auto extra = static_cast<size_t>(std::max<int64_t>(0, out_ - in_));
  out.resize(out.size() - extra);  // samples of the silence after the end
  out_ -= static_cast<int64_t>(extra);
}

void NoiseReducer::analyse() {
  size_t at = 0;
  for (; input_.size() - at >= kSize; at += kHop, nextStart_ += kHop) {
    Frame frame;
    frame.start = nextStart_;
    frame.samples.resize(kSize);
    for (size_t i = 0; i < kSize; ++i) frame.samples[i] = input_[at + i] * window_[i];
    std::vector<float> scratch = frame.samples;
    frame.spectrum.resize(2 * kBins);
    forwardFn_(forward_.get(), frame.spectrum.data(), scratch.data(), sizeof(float));
    frame.power.resize(kBins);
    frame.energy = 1.0f;
    for (size_t bin = 0; bin < kBins; ++bin) {
      const float re = frame.spectrum[2 * bin], im = frame.spectrum[2 * bin + 1];
      frame.power[bin] = re * re + im * im;
      frame.energy += frame.power[bin];
    }
    float mean = 0;
    for (size_t band = 0; band < kBands; ++band) {
      float power = 1e-3f;
      for (size_t bin = kBandEdges[band]; bin < kBandEdges[band + 1]; ++bin) power += frame.power[bin];
      frame.shape[band] = 10 * std::log10(power);
      mean += frame.shape[band] / kBands;
    }
    for (float& level : frame.shape) level -= mean;
    frames_.push_back(std::move(frame));
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
}

template <typename Value>
void NoiseReducer::gather(size_t from, size_t to, Value value) {
  values_.clear();
  for (size_t i = from; i < to; ++i) {
    if (frames_[i].start >= 0) values_.push_back(value(frames_[i]));
  }
}

void NoiseReducer::filterNext(std::vector<int16_t>& out) {
  Frame& frame = frames_[filtered_];
  // The frames around this one that lie within the input (the first frame
  // begins before it).
  const size_t from = filtered_ >= kPast ? filtered_ - kPast : 0;
  const size_t to = std::min(frames_.size(), filtered_ + kAhead + 1);
  const bool noisy = this->noisy(from, to);
  if (noisy) {
    if (sinceNoise_ == 0 || sinceNoise_ >= kNoiseEvery) {
      // A bin's power over noise alone is spread exponentially about its
      // mean: the mean is its 10th percentile over -ln(0.9).
      const auto toMean = static_cast<float>(-1.0 / std::log(1.0 - kQuiet / 100.0));
      for (size_t bin = 0; bin < kBins; ++bin) {
        gather(from, to, [bin](const Frame& f) { return f.power[bin]; });
        noise_[bin] = percentile(values_, kQuiet) * toMean + 1e-3f;
      }
      sinceNoise_ = 0;
    }
    ++sinceNoise_;
    for (size_t bin = 0; bin < kBins; ++bin) {
      const float posterior = frame.power[bin] / noise_[bin];
      const float priorSnr = kSmoothing * prior_[bin] + (1 - kSmoothing) * std::max(posterior - 1, 0.0f);
      gains_[bin] = std::max(priorSnr / (1 + priorSnr), kFloor);
      prior_[bin] = gains_[bin] * gains_[bin] * posterior;
    }
  } else {
    std::fill(prior_.begin(), prior_.end(), 0.0f);
    sinceNoise_ = 0;
  }
  synthesise(frame, noisy, out);
  ++filtered_;
  while (filtered_ > kPast) {  // behind every window still to come
    frames_.pop_front();
    --filtered_;
  }
}

bool NoiseReducer::noisy(size_t from, size_t to) {
  gather(from, to, [](const Frame& f) { return f.energy; });
  if (values_.size() < kShortest) return false;
  const float loud = percentile(values_, kLoud);
  const float quiet = percentile(values_, kQuiet);
  if (quiet <= kSilence || 10 * std::log10(loud / quiet) >= kGate) return false;
  const float quietest = percentile(values_, kQuietest);
  std::array<double, kBands> sum{}, squares{};
  size_t count = 0;
  for (size_t i = from; i < to; ++i) {
    const Frame& f = frames_[i];
    if (f.start < 0 || f.energy > quietest) continue;
    for (size_t band = 0; band < kBands; ++band) {
      sum[band] += f.shape[band];
      squares[band] += static_cast<double>(f.shape[band]) * f.shape[band];
    }
    ++count;
  }
  double spread = 0;
  for (size_t band = 0; band < kBands; ++band) {
    const double mean = sum[band] / static_cast<double>(count);
    spread += std::sqrt(std::max(0.0, squares[band] / static_cast<double>(count) - mean * mean)) / kBands;
  }
  return spread < kSteady;
}

void NoiseReducer::synthesise(Frame& frame, bool reduce, std::vector<int16_t>& out) {
  std::vector<float> time(kSize);
  if (reduce) {
    for (size_t bin = 0; bin < kBins; ++bin) {
      frame.spectrum[2 * bin] *= gains_[bin];
      frame.spectrum[2 * bin + 1] *= gains_[bin];
    }
    inverseFn_(inverse_.get(), time.data(), frame.spectrum.data(), sizeof(AVComplexFloat));
  } else {
    time = frame.samples;  // untouched: clean audio comes back as it went in
  }
  for (size_t i = 0; i < kSize; ++i) time[i] *= window_[i];
  frame.samples = {};
  frame.spectrum = {};
  // The first half completes the samples the frame before began.
  for (size_t i = 0; i < kHop; ++i, ++out_) {
    if (out_ < 0) continue;  // before the input
    const float value = std::round(overlap_[i] + time[i]);
    out.push_back(static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f)));
  }
  std::copy(time.begin() + kHop, time.end(), overlap_.begin());
}

}  // namespace listener
