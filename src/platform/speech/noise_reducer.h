// Takes steady background noise (a fan, a car, a line's hiss) out of a file's
// speech before the decoder hears it: a Wiener filter over short-time spectra
// with a decision-directed estimate of each frequency's speech-to-noise
// ratio, its noise floor read per frequency from the quietest frames of the
// seconds around each frame. It works only where those seconds are noisy
// throughout: their loud frames within kGate of their quiet ones, and the
// quiet ones alike in the shape of their spectrum, as steady noise is and the
// weak sounds of speech are not. Elsewhere the samples pass as they came (a
// clean recording's pauses are far quieter than its words, a recording cut
// close around a word has no noise to learn, and the engine hears both best
// untouched).
//
// The output lags the input by the look-ahead (kAhead); finish() hands back
// the rest. Memory stays bounded: the frames of kPast + kAhead seconds.
// One thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

struct AVTXContext;

namespace listener {

class NoiseReducer {
 public:
  NoiseReducer();
  ~NoiseReducer();
  NoiseReducer(const NoiseReducer&) = delete;  // owns transform contexts
  NoiseReducer& operator=(const NoiseReducer&) = delete;

  // False if the transforms couldn't be made (no memory): do not use it.
  bool ready() const;

  // Takes the next samples (16 kHz); appends the ones that are ready to `out`.
  void process(std::span<const int16_t> samples, std::vector<int16_t>& out);
  // The input ended: appends the rest, as many samples in all as came in.
  void finish(std::vector<int16_t>& out);

  static constexpr size_t kBands = 16;  // of a frame's spectrum's shape

  struct TransformFree {
    void operator()(AVTXContext* context) const noexcept;
  };

 private:
  struct Frame {
    int64_t start = 0;            // where it begins, in samples of the input
    std::vector<float> samples;   // windowed, until filtered
    std::vector<float> spectrum;  // interleaved real and imaginary parts, until filtered
    std::vector<float> power;
    float energy = 0;
    std::array<float, kBands> shape{};  // the power in bands, in dB about their mean
  };
  void analyse();
  void filterNext(std::vector<int16_t>& out);
  // Puts `value` of each frame from `from` to `to` that lies within the input
  // into values_.
  template <typename Value>
  void gather(size_t from, size_t to, Value value);
  bool noisy(size_t from, size_t to);
  void synthesise(Frame& frame, bool reduce, std::vector<int16_t>& out);

  std::unique_ptr<AVTXContext, TransformFree> forward_, inverse_;
  void (*forwardFn_)(AVTXContext*, void*, void*, ptrdiff_t) = nullptr;
  void (*inverseFn_)(AVTXContext*, void*, void*, ptrdiff_t) = nullptr;
  std::vector<float> window_;
  std::vector<float> input_;    // samples not yet framed, from the next frame's start
  int64_t nextStart_;           // where the next frame begins
  std::deque<Frame> frames_;    // analysed: up to kPast filtered, then the ones ahead
  size_t filtered_ = 0;         // how many of frames_ were filtered
  std::vector<float> overlap_;  // the last frame's second half, waiting for the next
  std::vector<float> gains_;
  std::vector<float> noise_;    // each bin's noise power, read every kNoiseEvery frames
  size_t sinceNoise_ = 0;       // frames filtered with it (0: read it now)
  std::vector<float> prior_;    // each bin's last speech estimate, over the noise
  std::vector<float> values_;   // scratch for percentiles
  int64_t in_ = 0;              // samples taken
  int64_t out_;                 // where the next sample handed back is
  bool finished_ = false;
};

}  // namespace listener
