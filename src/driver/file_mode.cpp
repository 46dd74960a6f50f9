// File mode: transcribes one audio file from its first sample to its last.
#include "driver/modes.h"
#include "output/stream.h"
#include "platform/audio/audio_file.h"

namespace listener {

void transcribeFile(const std::string& path, Prepared& prepared, Platform&) {
  // The path is used as given: a relative one is found from the working
  // directory, and messages quote it unchanged.
  auto opened = AudioFile::openForReading(path);
  if (!opened.ok()) fail(messages::couldntRead(path, opened.error().description));
  std::unique_ptr<AudioFile> file = std::move(opened.value());

  emit(events::ready());

  SpeechAnalyzer& analyzer = *prepared.analyzer;
  auto analyzed = analyzer.analyzeSequence(*file);
  if (!analyzed.ok()) {
    file.reset();
    // The analysis has finished with what it read: its finals go out before
    // the error, which stays the last line.
    prepared.reader->wait();
    fail(messages::couldntRead(path, analyzed.error().description));
  }
  if (const auto& lastSample = analyzed.value()) {
    if (auto finalized = analyzer.finalizeAndFinish(*lastSample); !finalized.ok()) {
      file.reset();
      fail(messages::couldntRead(path, finalized.error().description));
    }
  } else {
    analyzer.cancelAndFinishNow();
  }
  file.reset();

  prepared.reader->wait();
  exitProcess(0);
}

}  // namespace listener
