// The two modes of the driver, entered once the recognizer is prepared. Each
// ends the process: with status 0 after a complete transcription, or through
// `fail`.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "reporting/result_reader.h"

namespace listener {

// What the preparation hands to either mode.
struct Prepared {
  std::shared_ptr<SpeechTranscriber> transcriber;
  std::unique_ptr<SpeechAnalyzer> analyzer;
  std::unique_ptr<ResultReader> reader;
};

// Transcribes the audio file at `path`, exactly as given on the command line.
[[noreturn]] void transcribeFile(const std::string& path, Prepared& prepared, Platform& platform);

// Transcribes the default microphone until standard input ends.
[[noreturn]] void transcribeLive(Prepared& prepared, Platform& platform);

}  // namespace listener
