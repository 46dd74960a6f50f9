// The microphone tap: converts each captured buffer to the analyzer's format
// and offers it to the input queue. It runs on the audio engine's thread, one
// call at a time, never waits and never reports anything: a buffer that
// cannot be converted is dropped.
#pragma once

#include <memory>

#include "platform/audio/audio_converter.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/speech/speech.h"

namespace listener {

struct TapContext {
  std::shared_ptr<const AudioFormat> analyzerFormat;
  std::shared_ptr<const AudioFormat> micFormat;
  // Used only by convertAndQueue once the tap is installed, so without a lock.
  std::shared_ptr<AudioConverter> converter;
  std::shared_ptr<InputQueue> producer;
};

// The frames an output buffer needs for `frames` captured ones: the scaled
// length, truncated, plus a margin of 1024; none when that is no 32-bit count.
std::optional<uint32_t> outputCapacity(uint32_t frames, double analyzerRate, double micRate);

// The tap callback. `time` is not used: the analyzer counts samples itself.
void convertAndQueue(TapContext& context, const std::shared_ptr<const PcmBuffer>& buffer, AudioTime time);

}  // namespace listener
