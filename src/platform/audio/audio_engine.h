// Audio capture: an engine whose input node stands for the default microphone.
//
// The tap installed on the input node is called with each captured buffer, in
// the node's own format, one call at a time on a thread of the engine's, from
// `start` until `stop` returns. The engine's methods are called from one
// thread (the driver's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/pcm_buffer.h"
#include "base/result.h"

namespace listener {

class AudioEngine {
 public:
  using TapBlock = std::function<void(std::shared_ptr<const PcmBuffer> buffer, AudioTime time)>;

  class InputNode {
   public:
    virtual ~InputNode() = default;
    // The format captured buffers come in. Fails when there is no
    // microphone, or no sound server to ask.
    virtual Result<AudioFormat> outputFormat(int bus) = 0;
    // Asks for buffers near `bufferSize` frames in `format`, handed to `block`
    // once the engine runs. One tap per bus.
    virtual void installTap(int bus, uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
    // Releases the tap's block and what it holds; it is not called again.
    virtual void removeTap(int bus) = 0;
  };

  virtual ~AudioEngine() = default;
  virtual InputNode& inputNode() = 0;
  // Starts capture, or fails with the reason.
  virtual Status start() = 0;
  // Stops capture: after it returns, no tap is called.
  virtual void stop() = 0;
};

}  // namespace listener
