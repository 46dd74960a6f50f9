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

// The tap's state, owned by the installed tap. Used only by convertAndQueue
// once the tap is installed, so without a lock.
struct TapContext {
  std::shared_ptr<const AudioFormat> analyzerFormat;
  std::shared_ptr<const AudioFormat> micFormat;
  std::shared_ptr<AudioConverter> converter;  // micFormat to analyzerFormat
  // The tap's handle on the input queue, which it only ever yields to: the
  // producer side (the driver holds the queue too, to finish it).
  std::shared_ptr<InputQueue> producer;
};

// The tap callback. `time` is not used: the analyzer counts samples itself.
void convertAndQueue(TapContext& context, const std::shared_ptr<const PcmBuffer>& buffer, AudioTime time);

}  // namespace listener
