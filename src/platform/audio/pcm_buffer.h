// Audio formats and buffers of uncompressed (PCM) audio.
//
// A PcmBuffer holds interleaved frames of one AudioFormat; its capacity is
// fixed when it is made. Buffers are not synchronised: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace listener {

enum class SampleType { kInt16, kFloat32 };

struct AudioFormat {
  double sampleRate = 0;  // frames per second; 0 when there is no audio
  uint32_t channelCount = 0;
  SampleType sampleType = SampleType::kInt16;

  size_t bytesPerSample() const { return sampleType == SampleType::kInt16 ? 2 : 4; }
  size_t bytesPerFrame() const { return bytesPerSample() * channelCount; }
  bool operator==(const AudioFormat&) const = default;
};

// The time stamp of a captured buffer: the sample time of its first frame on
// the capture's own clock. Handed to the tap with each buffer; the listener
// reads none of it, since the analyzer counts the samples it is given.
struct AudioTime {
  int64_t sampleTime = 0;
  double sampleRate = 0;
};

class PcmBuffer {
 public:
  // An empty buffer of `frameCapacity` frames. Fails when the format has no
  // channels or no rate, or the size does not fit in memory.
  static Result<std::shared_ptr<PcmBuffer>> make(const AudioFormat& format, uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // At most frameCapacity; the frames beyond it are not part of the audio.
  void setFrameLength(uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

  // The interleaved samples, frameCapacity * channelCount of the format's type.
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  int16_t* int16Data() { return reinterpret_cast<int16_t*>(bytes_.data()); }
  const int16_t* int16Data() const { return reinterpret_cast<const int16_t*>(bytes_.data()); }
  float* floatData() { return reinterpret_cast<float*>(bytes_.data()); }
  const float* floatData() const { return reinterpret_cast<const float*>(bytes_.data()); }

 private:
  PcmBuffer(const AudioFormat& format, uint32_t frameCapacity, size_t bytes)
      : format_(format), frameCapacity_(frameCapacity), bytes_(bytes) {}

  AudioFormat format_;
  uint32_t frameCapacity_;
  uint32_t frameLength_ = 0;
  // Kept 4-byte aligned through the vector's allocation of uint8_t (new[]
  // aligns to max_align_t), so the typed views above are valid.
  std::vector<uint8_t> bytes_;
};

}  // namespace listener
