#include "capture/tap.h"

#include <gtest/gtest.h>

#include <thread>

namespace listener {
namespace {

std::shared_ptr<const PcmBuffer> captured(const AudioFormat& format, uint32_t frames) {
  auto buffer = PcmBuffer::make(format, std::max<uint32_t>(frames, 1)).value();
  for (uint32_t i = 0; i < frames * format.channelCount; ++i) {
    buffer->floatData()[i] = 0.25f * static_cast<float>((i % 64) < 32 ? 1 : -1);
  }
  buffer->setFrameLength(frames);
  return buffer;
}

std::vector<uint32_t> queuedLengths(InputQueue& queue) {
  queue.finish();
  std::vector<uint32_t> lengths;
  for (;;) {
    auto item = queue.next();
    auto* input = std::get_if<AnalyzerInput>(&item);
    if (input == nullptr) return lengths;
    EXPECT_EQ(input->buffer->format(), (AudioFormat{16000, 1, SampleType::kInt16}));
    lengths.push_back(input->buffer->frameLength());
  }
}

TEST(Tap, ConvertsEachBufferAndQueuesItSilentlyDroppingWhatItCannot) {
  const AudioFormat mic{48000, 2, SampleType::kFloat32};
  TapContext context{std::make_shared<const AudioFormat>(AudioFormat{16000, 1, SampleType::kInt16}),
                     std::make_shared<const AudioFormat>(mic), std::move(AudioConverter::make(mic, {16000, 1, SampleType::kInt16}).value()),
                     std::make_shared<InputQueue>()};
  convertAndQueue(context, captured(mic, 4800), AudioTime{123456, 48000});
  convertAndQueue(context, captured(mic, 0), AudioTime{});  // nothing comes out: nothing queued
  // A buffer of the wrong format fails to convert: dropped, and the next one goes through.
  convertAndQueue(context, captured(AudioFormat{44100, 1, SampleType::kFloat32}, 441), AudioTime{});
  convertAndQueue(context, captured(mic, 4800), AudioTime{});
  const auto lengths = queuedLengths(*context.producer);
  ASSERT_EQ(lengths.size(), 2u);
  // 0.2 s in all, less what the resampler still holds back.
  EXPECT_NEAR(lengths[0] + lengths[1], 3200, 64);
}

TEST(InputQueue, KeepsEveryValueOfferedBeforeFinishInOrder) {
  // Producers offer numbered buffers as fast as they can while another thread
  // finishes the queue; what the consumer receives must be, per producer, an
  // unbroken prefix of what it offered, and include everything accepted.
  constexpr int kProducers = 4;
  InputQueue queue;
  std::vector<std::atomic<int>> accepted(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0;; ++i) {
        auto buffer = PcmBuffer::make({16000, 1, SampleType::kInt16}, 2).value();
        buffer->int16Data()[0] = static_cast<int16_t>(p);
        buffer->int16Data()[1] = static_cast<int16_t>(i % 30000);
        buffer->setFrameLength(2);
        if (!queue.yield(AnalyzerInput(buffer))) return;
        accepted[p] = i + 1;
      }
    });
  }
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.finish();
  });
  std::vector<int> received(kProducers, 0);
  for (;;) {
    auto item = queue.next();
    auto* input = std::get_if<AnalyzerInput>(&item);
    if (input == nullptr) break;
    const int p = input->buffer->int16Data()[0];
    ASSERT_EQ(input->buffer->int16Data()[1], received[p] % 30000);
    ++received[p];
  }
  finisher.join();
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(received[p], accepted[p].load());
}

}  // namespace
}  // namespace listener
