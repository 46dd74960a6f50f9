// The Whisper models' input: the log-mel spectrogram of 16 kHz audio, 100
// frames a second, made the way the models saw it in training (a 25 ms
// periodic Hann window, Slaney mel filters, log10 floored 8 below the
// loudest value, scaled to about [-1, 1]), and the 30 s windows the encoder
// takes.
//
// A LogMel belongs to one thread at a time: it holds its transform's plan and
// scratch. Several may be made and used at once on different threads.
// window() touches only its arguments.
#pragma once

#include <memory>
#include <span>
#include <vector>

struct fftwf_plan_s;

namespace listener::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;        // 25 ms
inline constexpr int kHopLength = 160;      // 10 ms
inline constexpr int kWindowFrames = 3000;  // 30 s
inline constexpr int kWindowSamples = kWindowFrames * kHopLength;

class LogMel {
 public:
  // `bins` mel bands: 80, or 128 for the large v3 models.
  explicit LogMel(int bins = 80);
  ~LogMel();
  LogMel(LogMel&&) noexcept;
  LogMel& operator=(LogMel&&) noexcept;
  LogMel(const LogMel&) = delete;  // owns a transform plan and the buffers it was made for
  LogMel& operator=(const LogMel&) = delete;

  int bins() const { return bins_; }

  // The normalised log-mel spectrogram of `samples` (16 kHz mono, in [-1, 1]),
  // bins x frames row-major (frame index fastest) into `out` (resized);
  // returns frames = samples.size() / kHopLength + 1. The floor and the
  // scale come from the loudest value of this whole spectrogram.
  int compute(std::span<const float> samples, std::vector<float>& out);

  // Frames [from, from + count) of a spectrogram `mel` of `frames` frames,
  // copied into a window of bins x kWindowFrames at `window`, the frames
  // after them 0 (which a normalised log-mel takes for padding). `count` is
  // capped at kWindowFrames and at the frames that `mel` has from `from`.
  static void window(const std::vector<float>& mel, int frames, int from, int count, float* window,
                     int bins = 80);

  struct PlanFree {
    void operator()(fftwf_plan_s* plan) const noexcept;
  };

 private:
  int bins_;
  // The filter bank, sparse: band b weighs the powers of FFT bins
  // first_[b] ... by weights_[offsets_[b]] up to weights_[offsets_[b + 1]].
  std::vector<int> first_;
  std::vector<int> offsets_;
  std::vector<float> weights_;
  std::vector<float> hann_;
  std::vector<float> frame_;     // the windowed samples of one frame: the plan's input
  std::vector<float> spectrum_;  // its one-sided transform, interleaved real and imaginary: the plan's output
  std::vector<float> power_;
  std::unique_ptr<fftwf_plan_s, PlanFree> plan_;
};

}  // namespace listener::whisper
