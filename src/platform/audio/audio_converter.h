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

#include "platform/audio/ffmpeg.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/result.h"

namespace listener {

enum class ConverterInputStatus { kHaveData = 0, kNoDataNow = 1, kEndOfStream = 2 };
enum class ConverterOutputStatus { kHaveData, kInputRanDry, kEndOfStream, kError };

// Asked for input: returns a buffer in the converter's input format with
// kHaveData, or none with kNoDataNow (no more for this call) or kEndOfStream
// (the input has ended: the converter gives out what it still holds).
// `packetCount` is the number of frames the converter would like.
using ConverterInputBlock =
    std::function<std::shared_ptr<const PcmBuffer>(uint32_t packetCount, ConverterInputStatus& status)>;

class AudioConverter {
 public:
  // A converter from `from` to `to`; none when the pair cannot be converted
  // (no rate, no channels, a rate above 768 kHz, more than 8 channels to
  // convert to, or more than 1024 to convert from). Up to 8 input channels
  // are mixed by their standard layout; more are mixed to mono with equal
  // weights, as their layout is unknown.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // Fills `output` (in the output format) from as many input buffers as it
  // takes, and sets its frameLength. On failure sets `error`.
  ConverterOutputStatus convert(PcmBuffer& output, std::optional<Error>& error,
                                const ConverterInputBlock& input);

 private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to, bool premix, ffmpeg::Resampler resampler)
      : from_(from), to_(to), premix_(premix), resampler_(std::move(resampler)) {}

  const AudioFormat from_;
  const AudioFormat to_;
  const bool premix_;            // input mixed to mono before the resampler
  ffmpeg::Resampler resampler_;
  std::vector<float> mixed_;     // one input buffer, mixed to mono

};

}  // namespace listener
