// The services the listener runs on. The listener's own code reaches speech
// analysis and audio only through these interfaces; `realPlatform` gives the
// implementations on PocketSphinx, FFmpeg and PulseAudio.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio/audio_engine.h"
#include "platform/speech/speech.h"

namespace listener {

struct Platform {
  SpeechService& speech;
  std::function<std::unique_ptr<AudioEngine>()> makeEngine;
};

// The real services, made on first use.
Platform& realPlatform();

}  // namespace listener
