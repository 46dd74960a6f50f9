#include "platform/audio/pcm_buffer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace listener {

Result<std::shared_ptr<PcmBuffer>> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (format.channelCount == 0 || !(format.sampleRate > 0) || !std::isfinite(format.sampleRate)) {
    return Error{"The audio format has no channels or no sample rate."};
  }
  // Capped far below what an allocation could take: a capture buffer that asks
  // for more than this is a fault, not audio.
  constexpr size_t kMaxBytes = size_t{1} << 31;
  const size_t frameBytes = format.bytesPerFrame();
  if (frameCapacity > kMaxBytes / frameBytes) return Error{"The audio buffer is too large."};
  try {
    return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity, frameCapacity * frameBytes));
  } catch (const std::bad_alloc&) {
    return Error{std::strerror(ENOMEM)};
  }
}

}  // namespace listener
