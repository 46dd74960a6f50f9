#include "platform/platform.h"

#include "platform/audio/ffmpeg_audio_file.h"
#include "platform/audio/pulseaudio_engine.h"
#include "platform/speech/whisper_service.h"

namespace listener {

Platform& realPlatform(Workload workload) {
  // Never destroyed: threads may still use them while the process ends.
  (void)workload;
  static SpeechService* speech = new WhisperService();
  static auto* platform = new Platform{*speech, openFfmpegAudioFile, makePulseAudioEngine};
  return *platform;
}

}  // namespace listener
