// An audio file as the listener reads it: a source of uncompressed buffers,
// read in order from the first sample to the last. The platform opens files
// (Platform::openForReading); the speech analyzer reads them. One thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "platform/audio/pcm_buffer.h"

namespace listener {

class AudioFile {
 public:
  virtual ~AudioFile() = default;

  // The format of every buffer `read` returns.
  virtual AudioFormat processingFormat() const = 0;
  // The rate the sound was sampled at before it was coded, where the file
  // keeps it apart from the rate it decodes at (an opus stream decodes at
  // 48 kHz whatever it was made from); otherwise the processing rate. Never
  // above the processing rate.
  virtual double sourceRate() const { return processingFormat().sampleRate; }

  // The next frames of the file, at most `frames`; a buffer with no frames at
  // the end of the file. Fails on a read error, after which the file is not
  // read again.
  virtual Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames) = 0;
};

}  // namespace listener
