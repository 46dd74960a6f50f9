#include "platform/platform.h"

#include "platform/audio/ffmpeg_audio_file.h"
#include "platform/audio/pulseaudio_engine.h"
#include "platform/speech/pocketsphinx_service.h"
#include "platform/speech/whisper_service.h"

namespace listener {

Platform& realPlatform(Workload workload) {
  // Never destroyed: threads may still use them while the process ends.
  // Files are heard by the neural recognizer; the microphone, for now, by
  // PocketSphinx, which gives words as they are spoken.
  static SpeechService* speech = workload == Workload::kFile
                                     ? static_cast<SpeechService*>(new WhisperService())
                                     : new PocketSphinxService(PocketSphinxDecoder::Purpose::kLive);
  static auto* platform = new Platform{*speech, openFfmpegAudioFile, makePulseAudioEngine};
  return *platform;
}

}  // namespace listener
