#include "reporting/result_reader.h"

#include <cstdint>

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

// The code point of the (valid) UTF-8 sequence of `length` bytes at `s`.
char32_t decode(const unsigned char* s, size_t length) {
  if (length == 1) return s[0];
  char32_t c = s[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (s[i] & 0x3F);
  return c;
}

size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;  // a continuation byte or an invalid lead: never white space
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
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = sequenceLength(bytes[begin]);
    if (length == 0 || begin + length > text.size() || !isWhitespace(decode(bytes + begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // back to the lead byte of the last character
    while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
    const size_t length = sequenceLength(bytes[start]);
    if (length != end - start || !isWhitespace(decode(bytes + start, length))) break;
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
