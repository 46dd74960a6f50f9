#include "reporting/result_reader.h"

#include <cstdint>

#include "base/utf8.h"

#include "output/stream.h"

namespace listener {
namespace {

bool isWhitespace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void read(SpeechTranscriber& transcriber) {
  ResultSequence& results = transcriber.results();
  for (;;) {
    auto item = results.next();
    if (auto* result = std::get_if<TranscriberResult>(&item)) {
      std::string text = trimmed(result->text);
      if (text.empty()) continue;
      if (result->isFinal) {
        emit(events::final(std::move(text), result->range.start.seconds()));
      } else {
        emit(events::partial(std::move(text)));
      }
    } else {
      if (auto* error = std::get_if<Error>(&item)) emit(events::error(error->description));
      return;
    }
  }
}

}  // namespace

std::string trimmed(std::string_view text) {
  // A character is trimmed when it is one whole valid sequence of white space.
  const auto isSpace = [&](size_t at, size_t length) {
    const auto sequence = text.substr(at, length);
    return utf8::validSequence(sequence) == length && isWhitespace(utf8::decode(sequence));
  };
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = utf8::validSequence(text.substr(begin));
    if (length == 0 || !isSpace(begin, length)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // back to the lead byte of the last character
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    if (!isSpace(start, end - start)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

ResultReader::ResultReader(std::shared_ptr<SpeechTranscriber> transcriber)
    : thread_([transcriber = std::move(transcriber)] { read(*transcriber); }) {}

ResultReader::~ResultReader() {
  if (thread_.joinable()) thread_.join();
}

void ResultReader::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace listener
