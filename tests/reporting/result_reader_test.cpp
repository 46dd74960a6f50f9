#include "reporting/result_reader.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace listener {
namespace {

using test::runInChild;

TEST(ResultReader, TrimsUnicodeWhitespaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  hello world\n", "hello world"},
      {"\t\r\n\v\f a  b \n", "a  b"},
      {" \t\n ", ""},
      {"", ""},
      {"\xC2\xA0nbsp\xC2\x85", "nbsp"},                 // U+00A0, U+0085
      {"\xE3\x80\x80ideographic\xE2\x80\xA8", "ideographic"},  // U+3000, U+2028
      {"\xE2\x80\x8Athin\xE2\x80\xAF", "thin"},         // U+200A, U+202F
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // U+200B is not white space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"\x80 stray", "\x80 stray"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trimmed(input), expected) << input;
}

TranscriberResult result(std::string text, bool isFinal, int64_t value = 0, int32_t timescale = 1) {
  return TranscriberResult{std::move(text), isFinal, MediaTimeRange{MediaTime{value, timescale}, {}}};
}

// Runs a reader over the given results and sequence end, in a child process.
std::string read(std::vector<TranscriberResult> results, std::optional<Error> failure) {
  return runInChild([&] {
    auto transcriber = std::make_shared<SpeechTranscriber>(Locale{"en_US"}, TranscriptionOptions{},
                                                           ReportingOptions{}, AttributeOptions{});
    ResultReader reader(transcriber);
    for (auto& r : results) transcriber->results().yield(r);
    if (failure) {
      transcriber->results().finish(*failure);
    } else {
      transcriber->results().finish();
    }
    reader.wait();
  }).out;
}

TEST(ResultReader, WritesEventsInOrderOfArrival) {
  EXPECT_EQ(read({result("  he was ", false), result("he was", false), result(" \n", false),
                  result("\t", true), result(" he was not\n", true, 3, 2)},
                 std::nullopt),
            "{\"type\":\"partial\",\"text\":\"he was\"}\n"
            "{\"type\":\"partial\",\"text\":\"he was\"}\n"
            "{\"type\":\"final\",\"text\":\"he was not\",\"at\":1.5}\n");
}

TEST(ResultReader, EndsQuietlyOrWithOneErrorEvent) {
  EXPECT_EQ(read({}, std::nullopt), "");
  EXPECT_EQ(read({result("one", true, 16000, 16000)}, Error{"The decoder stopped."}),
            "{\"type\":\"final\",\"text\":\"one\",\"at\":1}\n"
            "{\"type\":\"error\",\"message\":\"The decoder stopped.\"}\n");
}

}  // namespace
}  // namespace listener
