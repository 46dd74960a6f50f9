// The driver: prepares the recognizer, then transcribes a file or the
// microphone over the platform's services.
//
// `prepare` and the two modes return what went wrong rather than ending the
// process; `run` alone ends it, with status 0 after a complete transcription
// or through `fail` with the error they returned. All of them run on the
// driver's thread, one after the other.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "driver/command_line.h"
#include "platform/platform.h"
#include "reporting/result_reader.h"

namespace listener {

// What the preparation hands to either mode.
struct Prepared {
  std::shared_ptr<SpeechTranscriber> transcriber;
  // Declared before the analyzer, so that it goes after it: the analyzer ends
  // the results as it goes, and only then can the reader's thread end.
  std::unique_ptr<ResultReader> reader;
  std::unique_ptr<SpeechAnalyzer> analyzer;
};

// Checks that the platform can transcribe, chooses the locale, has a missing
// model installed (writing "status" first), makes the analyzer and starts the
// reader of its results. Fails with the message of the "error" event that
// ends the run.
Result<Prepared> prepare(Platform& platform);

// Transcribes the audio file at `path`, exactly as given on the command
// line, writing "ready" once it is open. Returns once every result is
// written, or fails with the message of the "error" event that ends the run
// (after the finals of everything read before a read error).
Status transcribeFile(const std::string& path, Prepared& prepared, Platform& platform);

// Transcribes the default microphone until the platform's stop input ends,
// writing "ready" once capture runs. Returns once every result is written,
// or fails, before "ready", with the message of the "error" event.
Status transcribeLive(Prepared& prepared, Platform& platform);

// The whole run. Never returns: it ends the process.
[[noreturn]] void run(Platform& platform, const CommandLine& commandLine);

}  // namespace listener
