// The services the listener runs on. The listener's own code reaches speech
// analysis, audio files, the microphone and its standard input only through
// these; `realPlatform` gives the implementations on the neural recognizer,
// FFmpeg and PulseAudio, and tests hand fakes of their own.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_file.h"
#include "platform/speech/speech.h"

namespace listener {

struct Platform {
  SpeechService& speech;
  // Opens the audio file at `path`, as given (relative to the working
  // directory); fails with a readable description.
  std::function<Result<std::unique_ptr<AudioFile>>(const std::string& path)> openForReading;
  // A new engine whose input node is the default microphone.
  std::function<std::unique_ptr<AudioEngine>()> makeEngine;
  // The descriptor whose end of file stops live mode: standard input.
  int stopInput = STDIN_FILENO;
};

// What the run does with audio; the services ready themselves for it.
enum class Workload { kMicrophone, kFile };

// The real services, made on the first call, for that call's workload.
Platform& realPlatform(Workload workload);

}  // namespace listener
