#include "platform/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace listener {
namespace {

const AudioFormat kSpeech{16000, 1, SampleType::kInt16};

// One second of a 440 Hz tone at half scale, the same on every channel.
std::shared_ptr<PcmBuffer> tone(const AudioFormat& format, uint32_t frames) {
  auto buffer = PcmBuffer::make(format, frames).value();
  for (uint32_t i = 0; i < frames; ++i) {
    const double value = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / format.sampleRate);
    for (uint32_t c = 0; c < format.channelCount; ++c) {
      const size_t at = size_t{i} * format.channelCount + c;
      if (format.sampleType == SampleType::kFloat32) {
        buffer->floatData()[at] = static_cast<float>(value);
      } else {
        buffer->int16Data()[at] = static_cast<int16_t>(std::lround(value * 32767));
      }
    }
  }
  buffer->setFrameLength(frames);
  return buffer;
}

// The frames [from, from + count) of `source` as a buffer of their own.
std::shared_ptr<PcmBuffer> slice(const PcmBuffer& source, uint32_t from, uint32_t count) {
  auto piece = PcmBuffer::make(source.format(), std::max<uint32_t>(count, 1)).value();
  const size_t frameBytes = source.format().bytesPerFrame();
  std::memcpy(piece->data(), source.data() + from * frameBytes, count * frameBytes);
  piece->setFrameLength(count);
  return piece;
}

void append(std::vector<int16_t>& out, const PcmBuffer& buffer) {
  out.insert(out.end(), buffer.int16Data(), buffer.int16Data() + buffer.frameLength());
}

// Converts `input` as one pull, then the end of the stream.
std::vector<int16_t> convertWhole(const PcmBuffer& input) {
  auto converter = std::move(AudioConverter::make(input.format(), kSpeech).value());
  std::vector<int16_t> out;
  bool given = false;
  for (;;) {
    auto output = PcmBuffer::make(kSpeech, 100000).value();
    const auto status = converter->convert(*output, [&](uint32_t, ConverterInputStatus& s) {
      if (given) {
        s = ConverterInputStatus::kEndOfStream;
        return std::shared_ptr<const PcmBuffer>();
      }
      given = true;
      s = ConverterInputStatus::kHaveData;
      return std::shared_ptr<const PcmBuffer>(slice(input, 0, input.frameLength()));
    });
    EXPECT_TRUE(status.ok());
    append(out, *output);
    if (status.ok() && status.value() == ConverterOutputStatus::kEndOfStream && output->frameLength() < output->frameCapacity()) {
      return out;
    }
  }
}

// Converts `input` in pieces of `piece` frames, one per call as a microphone
// tap does (output capacity: the scaled length plus 1024), with the second
// request of each call answered "no data now", then the end of the stream.
std::vector<int16_t> convertInPieces(const PcmBuffer& input, uint32_t piece) {
  auto converter = std::move(AudioConverter::make(input.format(), kSpeech).value());
  std::vector<int16_t> out;
  for (uint32_t at = 0; at < input.frameLength() || piece == 0; at += piece) {
    const uint32_t count = std::min(piece, input.frameLength() - at);
    auto output = PcmBuffer::make(kSpeech, *convertedCapacity(count, input.format().sampleRate, kSpeech.sampleRate))
                      .value();
    int requests = 0;
    const auto status = converter->convert(*output, [&](uint32_t, ConverterInputStatus& s) {
      if (++requests > 1) {
        s = ConverterInputStatus::kNoDataNow;
        return std::shared_ptr<const PcmBuffer>();
      }
      s = ConverterInputStatus::kHaveData;
      return std::shared_ptr<const PcmBuffer>(slice(input, at, count));
    });
    EXPECT_TRUE(status.ok());
    EXPECT_LE(requests, 2);  // asked again only once, then it stopped
    append(out, *output);
    if (piece == 0) break;
  }
  auto tail = PcmBuffer::make(kSpeech, 10000).value();
  (void)converter->convert(*tail, [](uint32_t, ConverterInputStatus& s) {
    s = ConverterInputStatus::kEndOfStream;
    return std::shared_ptr<const PcmBuffer>();
  });
  append(out, *tail);
  return out;
}

TEST(AudioConverter, PiecesJoinWithoutSeamsAtEveryFormat) {
  for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0}) {
    // Up to 8 channels mix by their layout; more (a 10- or 64-channel
    // microphone array) mix with equal weights.
    for (const uint32_t channels : {1u, 2u, 6u, 10u, 64u}) {
      for (const auto type : {SampleType::kFloat32, SampleType::kInt16}) {
        const AudioFormat format{rate, channels, type};
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channels, "
                                          << (type == SampleType::kInt16 ? "int16" : "float"));
        const auto input = tone(format, static_cast<uint32_t>(rate));
        const auto whole = convertWhole(*input);
        // One second in, one second out, give or take the filter's rounding.
        EXPECT_NEAR(static_cast<double>(whole.size()), 16000, 2);
        // The tone comes out at its level, mixed down without clipping.
        const auto peak = *std::max_element(whole.begin(), whole.end());
        EXPECT_NEAR(peak, 16384, 1200);
        for (const uint32_t piece : {1u, 4096u, 10000u}) {
          if (piece == 1 && rate > 16000 && channels > 1) continue;  // slow and adds nothing
          const auto pieces = convertInPieces(*input, piece);
          ASSERT_EQ(pieces.size(), whole.size()) << piece;
          int worst = 0;
          for (size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::abs(pieces[i] - whole[i]));
          EXPECT_LE(worst, 1) << "pieces of " << piece;
        }
      }
    }
  }
}

TEST(AudioConverter, CapacityIsTheTruncatedScaledLengthPlusAMargin) {
  struct Case {
    uint32_t frames;
    double fromRate, toRate;
    std::optional<uint32_t> capacity;
  };
  const Case cases[] = {
      {4096, 48000, 16000, 2389},  // 1365.33 truncated, plus 1024
      {4096, 16000, 16000, 5120},
      {0, 44100, 16000, 1024},
      {4096, 8000, 16000, 9216},
      {4096, 0, 16000, std::nullopt},  // infinite
      {4096, std::numeric_limits<double>::quiet_NaN(), 16000, std::nullopt},
      {std::numeric_limits<uint32_t>::max(), 8000, 16000, std::nullopt},  // beyond 32 bits
      {std::numeric_limits<uint32_t>::max() - 1024, 16000, 16000, std::numeric_limits<uint32_t>::max()},
      {std::numeric_limits<uint32_t>::max() - 1023, 16000, 16000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertedCapacity(c.frames, c.fromRate, c.toRate), c.capacity)
        << c.frames << " frames, " << c.fromRate << " to " << c.toRate;
  }
}

TEST(AudioConverter, EmptyBuffersAndBadPairs) {
  const AudioFormat mic{48000, 2, SampleType::kFloat32};
  auto made = AudioConverter::make(mic, kSpeech);
  ASSERT_TRUE(made.ok());
  AudioConverter& converter = *made.value();
  auto output = PcmBuffer::make(kSpeech, 1024).value();
  const auto status = converter.convert(*output, [&](uint32_t, ConverterInputStatus& s) {
    static int calls = 0;
    s = calls++ == 0 ? ConverterInputStatus::kHaveData : ConverterInputStatus::kNoDataNow;
    return s == ConverterInputStatus::kHaveData ? std::shared_ptr<const PcmBuffer>(PcmBuffer::make(mic, 0).value())
                                                : nullptr;
  });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(output->frameLength(), 0u);
  EXPECT_EQ(status.value(), ConverterOutputStatus::kInputRanDry);

  EXPECT_FALSE(AudioConverter::make({0, 1, SampleType::kInt16}, kSpeech).ok());
  EXPECT_FALSE(AudioConverter::make({std::nan(""), 1, SampleType::kInt16}, kSpeech).ok());
  EXPECT_FALSE(AudioConverter::make({48000, 0, SampleType::kInt16}, kSpeech).ok());
  EXPECT_TRUE(AudioConverter::make({48000, 9, SampleType::kInt16}, kSpeech).ok());
  EXPECT_FALSE(AudioConverter::make({48000, 1025, SampleType::kInt16}, kSpeech).ok());
  EXPECT_FALSE(AudioConverter::make(kSpeech, {48000, 9, SampleType::kInt16}).ok());

  // A buffer in the wrong format is an error, not a crash.
  const auto wrong = converter.convert(*output, [](uint32_t, ConverterInputStatus& s) {
    s = ConverterInputStatus::kHaveData;
    return std::shared_ptr<const PcmBuffer>(PcmBuffer::make(kSpeech, 16).value());
  });
  EXPECT_FALSE(wrong.ok());
}

}  // namespace
}  // namespace listener
