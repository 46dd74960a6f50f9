// The result reader: a thread that turns the transcriber's results into
// "partial" and "final" events, until the result sequence ends. A failed
// sequence becomes one "error" event; the reader never ends the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/speech/speech.h"

namespace listener {

class ResultReader {
 public:
  // Starts reading `transcriber`'s results on a thread of the reader's own.
  explicit ResultReader(std::shared_ptr<SpeechTranscriber> transcriber);
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;
  ~ResultReader();

  // Returns once the reader has written the events of every result. Call once.
  void wait();

 private:
  std::thread thread_;
};

// `text` without the Unicode white space and line breaks at its ends
// (general category Z, U+0009 to U+000D and U+0085).
std::string trimmed(std::string_view text);

}  // namespace listener
