#include "platform/platform.h"

#include "platform/speech/pocketsphinx_service.h"

namespace listener {

Platform& realPlatform() {
  static auto* speech = new PocketSphinxService;
  static auto* platform = new Platform{*speech, makePulseAudioEngine};
  return *platform;
}

}  // namespace listener
