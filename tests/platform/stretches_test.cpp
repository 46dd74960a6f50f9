// Stretches of a file decoded at once, their results put back in order.
#include "platform/speech/stretches.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace listener {
namespace {

TranscriberResult result(std::string text, bool isFinal) {
  TranscriberResult made;
  made.text = std::move(text);
  made.isFinal = isFinal;
  return made;
}

AnalyzerInput someAudio() {
  auto buffer = PcmBuffer::make(AudioFormat{16000, 1, SampleType::kInt16}, 1).value();
  buffer->setFrameLength(1);
  return AnalyzerInput(buffer);
}

struct Published {
  std::vector<std::string> texts;  // finals are marked with a '!'
  Stretches::Publish sink() {
    return [this](TranscriberResult r) { texts.push_back(r.text + (r.isFinal ? "!" : "")); };
  }
};

// Three decoders, each finishing its stretch in another order than the file's.
TEST(Stretches, ResultsComeOutAsOneDecoderWouldPublishThem) {
  Published out;
  Stretches stretches(out.sink(), 4);
  stretches.begin(0);
  const auto first = stretches.take().value();
  stretches.begin(100);
  const auto second = stretches.take().value();
  stretches.begin(200);
  const auto third = stretches.take().value();
  stretches.finish();
  EXPECT_FALSE(stretches.take().has_value());
  EXPECT_EQ(first.origin, 0);
  EXPECT_EQ(third.origin, 200);

  stretches.publish(third, result("c", false));   // ahead: dropped
  stretches.publish(third, result("c1", true));   // ahead: held
  stretches.done(third);
  stretches.publish(second, result("b", false));  // ahead: dropped
  stretches.publish(second, result("b1", true));
  stretches.publish(first, result("a", false));   // the first stretch: at once
  stretches.publish(first, result("a1", true));
  EXPECT_EQ(out.texts, (std::vector<std::string>{"a", "a1!"}));
  stretches.publish(first, result("a2", true));
  stretches.done(first);
  // The second stretch's held final, then its results as they come; the
  // third, done, follows the second's last final.
  stretches.publish(second, result("b2", false));
  stretches.publish(second, result("b2", true));
  EXPECT_EQ(out.texts, (std::vector<std::string>{"a", "a1!", "a2!", "b1!", "b2", "b2!"}));
  stretches.done(second);
  EXPECT_EQ(out.texts, (std::vector<std::string>{"a", "a1!", "a2!", "b1!", "b2", "b2!", "c1!"}));
}

TEST(Stretches, CancellingStopsTheReaderTheDecodersAndTheResults) {
  Published out;
  Stretches stretches(out.sink(), 1);
  stretches.begin(0);
  const auto first = stretches.take().value();
  ASSERT_TRUE(stretches.yield(someAudio()));
  // A decoder waiting for a stretch, and a reader waiting for room.
  std::optional<Stretches::Stretch> taken = first;
  std::thread decoder([&] { taken = stretches.take(); });
  bool yielded = true;
  std::thread reader([&] { yielded = stretches.yield(someAudio()); });
  stretches.cancel();
  decoder.join();
  reader.join();
  EXPECT_FALSE(taken.has_value());
  EXPECT_FALSE(yielded);
  // The decoder of the first stretch sees its input end, and what it still
  // publishes is dropped.
  EXPECT_TRUE(std::holds_alternative<End>(first.input->next()));
  stretches.publish(first, result("late", true));
  stretches.done(first);
  EXPECT_TRUE(out.texts.empty());
  EXPECT_FALSE(stretches.yield(someAudio()));
}

}  // namespace
}  // namespace listener
