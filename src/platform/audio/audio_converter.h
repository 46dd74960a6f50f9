// Conversion between audio formats: sample rate, channel count (mixed down or
// spread), and sample type, on libswresample.
//
// The converter pulls its input: `convert` asks the input block for buffers
// as often as it needs while it runs, and only then. The resampler's state
// stays in the converter between calls, so consecutive buffers join without a
// seam or a lost sample. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/audio/pcm_buffer.h"

struct SwrContext;

namespace listener {

enum class ConverterInputStatus { kHaveData = 0, kNoDataNow = 1, kEndOfStream = 2 };
enum class ConverterOutputStatus { kHaveData, kInputRanDry, kEndOfStream };

// Asked for input: returns a buffer in the converter's input format with
// kHaveData, or none with kNoDataNow (no more for this call) or kEndOfStream
// (the input has ended: the converter gives out what it still holds).
// `packetCount` is the number of frames the converter would like.
using ConverterInputBlock =
    std::function<std::shared_ptr<const PcmBuffer>(uint32_t packetCount, ConverterInputStatus& status)>;

// The frames an output buffer needs for `frames` input frames converted from
// `fromRate` to `toRate`: the scaled length, truncated, plus a margin of 1024
// for what the resampler holds back and gives out later; none when that is
// no 32-bit count.
std::optional<uint32_t> convertedCapacity(uint32_t frames, double fromRate, double toRate);

class AudioConverter {
 public:
  // Up to this many input channels are mixed by their standard layout; more
  // are mixed to mono with equal weights first, as their layout is unknown.
  // It is also the most channels converted to.
  static constexpr uint32_t kMostLayoutChannels = 8;
  static constexpr uint32_t kMostInputChannels = 1024;

  // A converter from `from` to `to`. Fails when the pair cannot be converted:
  // no rate, no channels, a rate above 768 kHz or not whole, more than
  // kMostLayoutChannels to convert to or kMostInputChannels to convert from.
  static Result<std::unique_ptr<AudioConverter>> make(const AudioFormat& from, const AudioFormat& to);

  // The resampler's state is the stream's: a copy would split it.
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;
  ~AudioConverter();

  // Fills `output` (in the output format) from as many input buffers as it
  // takes, and sets its frameLength. kHaveData when it made frames,
  // kInputRanDry when the input had nothing now, kEndOfStream once the input
  // has ended and the frames held back are out (all of them only when the
  // output had room: call again while it comes back full). Fails on a buffer
  // in another format, or when the resampler does.
  Result<ConverterOutputStatus> convert(PcmBuffer& output, const ConverterInputBlock& input);

 private:
  struct ResamplerFree {
    void operator()(SwrContext* resampler) const noexcept;
  };
  using Resampler = std::unique_ptr<SwrContext, ResamplerFree>;

  AudioConverter(const AudioFormat& from, const AudioFormat& to, bool premix, Resampler resampler);

  const AudioFormat from_;
  const AudioFormat to_;
  const bool premix_;            // input mixed to mono before the resampler
  Resampler resampler_;
  std::vector<float> mixed_;     // one input buffer, mixed to mono
};

}  // namespace listener
