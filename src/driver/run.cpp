// The first half of the driver: everything before any audio is touched.
#include "driver/command_line.h"
#include "driver/listen.h"
#include "driver/modes.h"
#include "output/stream.h"
#include "platform/speech/locale.h"

namespace listener {

void run(Platform& platform) {
  SpeechService& speech = platform.speech;

  if (!speech.isAvailable()) fail(std::string(messages::kCantTranscribe));

  std::optional<Locale> locale = speech.supportedLocale(currentLocale());
  if (!locale) locale = speech.supportedLocale(Locale{"en_US"});
  if (!locale) fail(std::string(messages::kNoModelForLanguage));

  auto transcriber = std::make_shared<SpeechTranscriber>(
      *locale, TranscriptionOptions{},
      ReportingOptions{static_cast<unsigned>(ReportingOption::kVolatileResults) |
                       static_cast<unsigned>(ReportingOption::kFastResults)},
      AttributeOptions{static_cast<unsigned>(AttributeOption::kAudioTimeRange)});
  const Modules modules{transcriber};

  auto request = speech.assetInstallationRequest(modules);
  if (!request.ok()) fail(std::string(messages::kCouldntGetModel) + request.error().description);
  if (request.value()) {
    emit(events::status());
    if (auto installed = request.value()->downloadAndInstall(); !installed.ok()) {
      fail(std::string(messages::kCouldntGetModel) + installed.error().description);
    }
  }

  Prepared prepared;
  prepared.transcriber = transcriber;
  prepared.analyzer = speech.makeAnalyzer(modules);
  // Reading starts before any audio reaches the analyzer, so no result is missed.
  prepared.reader = std::make_unique<ResultReader>(transcriber);

  if (const auto& path = file()) transcribeFile(*path, prepared, platform);
  transcribeLive(prepared, platform);
}

}  // namespace listener
