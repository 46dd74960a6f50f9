// The audio engine on the PulseAudio client library (PulseAudio, or PipeWire
// through its PulseAudio service), capturing the server's default source.
#pragma once

#include <memory>

#include "platform/audio/audio_engine.h"

namespace listener {

std::unique_ptr<AudioEngine> makePulseAudioEngine();

}  // namespace listener
