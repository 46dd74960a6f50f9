// The first half of the driver: everything before any audio is touched.
#include "driver/driver.h"
#include "driver/listen.h"
#include "output/stream.h"
#include "platform/speech/locale.h"

namespace listener {

Result<Prepared> prepare(Platform& platform) {
  SpeechService& speech = platform.speech;

  if (!speech.isAvailable()) return Error{std::string(messages::kCantTranscribe)};

  std::optional<Locale> locale = speech.supportedLocale(currentLocale());
  if (!locale) locale = speech.supportedLocale(Locale{"en_US"});
  if (!locale) return Error{std::string(messages::kNoModelForLanguage)};

  auto transcriber = std::make_shared<SpeechTranscriber>(
      *locale, TranscriptionOptions{},
      ReportingOptions{static_cast<unsigned>(ReportingOption::kVolatileResults) |
                       static_cast<unsigned>(ReportingOption::kFastResults)},
      AttributeOptions{static_cast<unsigned>(AttributeOption::kAudioTimeRange)});
  const Modules modules{transcriber};

  auto request = speech.assetInstallationRequest(modules);
  if (!request.ok()) return Error{std::string(messages::kCouldntGetModel) + request.error().description};
  if (request.value()) {
    emit(events::status());
    if (auto installed = request.value()->downloadAndInstall(); !installed.ok()) {
      return Error{std::string(messages::kCouldntGetModel) + installed.error().description};
    }
  }

  Prepared prepared;
  prepared.transcriber = transcriber;
  prepared.analyzer = speech.makeAnalyzer(modules);
  // Reading starts before any audio reaches the analyzer, so no result is missed.
  prepared.reader = std::make_unique<ResultReader>(transcriber);
  return prepared;
}

void run(Platform& platform, const CommandLine& commandLine) {
  auto prepared = prepare(platform);
  if (!prepared.ok()) fail(prepared.error().description);
  const Status transcribed = commandLine.file ? transcribeFile(*commandLine.file, prepared.value(), platform)
                                              : transcribeLive(prepared.value(), platform);
  if (!transcribed.ok()) fail(transcribed.error().description);
  exitProcess(0);
}

}  // namespace listener
