#include "platform/platform.h"

#include "platform/audio/ffmpeg_audio_file.h"
#include "platform/audio/pulseaudio_engine.h"
#include "platform/speech/pocketsphinx_service.h"

namespace listener {

Platform& realPlatform(Workload workload) {
  // Never destroyed: threads may still use them while the process ends.
  static auto* speech = new PocketSphinxService(workload == Workload::kFile ? PocketSphinxDecoder::Purpose::kFile
                                                                            : PocketSphinxDecoder::Purpose::kLive);
  static auto* platform = new Platform{*speech, openFfmpegAudioFile, makePulseAudioEngine};
  return *platform;
}

}  // namespace listener
