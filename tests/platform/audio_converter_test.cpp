#include "platform/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace listener {
namespace {

const AudioFormat kSpeech{16000, 1, SampleType::kInt16};

// One second of a 440 Hz tone at half scale, the same on every channel.
std::shared_ptr<PcmBuffer> tone(const AudioFormat& format, uint32_t frames) {
  auto buffer = PcmBuffer::make(format, frames);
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
  auto piece = PcmBuffer::make(source.format(), std::max<uint32_t>(count, 1));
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
  auto converter = AudioConverter::make(input.format(), kSpeech);
  std::vector<int16_t> out;
  bool given = false;
  for (;;) {
    auto output = PcmBuffer::make(kSpeech, 100000);
    std::optional<Error> error;
    const auto status = converter->convert(*output, error, [&](uint32_t, ConverterInputStatus& s) {
      if (given) {
        s = ConverterInputStatus::kEndOfStream;
        return std::shared_ptr<const PcmBuffer>();
      }
      given = true;
      s = ConverterInputStatus::kHaveData;
      return std::shared_ptr<const PcmBuffer>(slice(input, 0, input.frameLength()));
    });
    EXPECT_FALSE(error);
    append(out, *output);
    if (status == ConverterOutputStatus::kEndOfStream && output->frameLength() < output->frameCapacity()) {
      return out;
    }
  }
}

// Converts `input` in pieces of `piece` frames, one per call as a microphone
// tap does (output capacity: the scaled length plus 1024), with the second
// request of each call answered "no data now", then the end of the stream.
std::vector<int16_t> convertInPieces(const PcmBuffer& input, uint32_t piece) {
  auto converter = AudioConverter::make(input.format(), kSpeech);
  const double ratio = kSpeech.sampleRate / input.format().sampleRate;
  std::vector<int16_t> out;
  for (uint32_t at = 0; at < input.frameLength() || piece == 0; at += piece) {
    const uint32_t count = std::min(piece, input.frameLength() - at);
    auto output = PcmBuffer::make(kSpeech, static_cast<uint32_t>(count * ratio) + 1024);
    int requests = 0;
    std::optional<Error> error;
    converter->convert(*output, error, [&](uint32_t, ConverterInputStatus& s) {
      if (++requests > 1) {
        s = ConverterInputStatus::kNoDataNow;
        return std::shared_ptr<const PcmBuffer>();
      }
      s = ConverterInputStatus::kHaveData;
      return std::shared_ptr<const PcmBuffer>(slice(input, at, count));
    });
    EXPECT_FALSE(error);
    EXPECT_LE(requests, 2);  // asked again only once, then it stopped
    append(out, *output);
    if (piece == 0) break;
  }
  auto tail = PcmBuffer::make(kSpeech, 10000);
  std::optional<Error> error;
  converter->convert(*tail, error, [](uint32_t, ConverterInputStatus& s) {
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

TEST(AudioConverter, EmptyBuffersAndBadPairs) {
  const AudioFormat mic{48000, 2, SampleType::kFloat32};
  auto converter = AudioConverter::make(mic, kSpeech);
  ASSERT_TRUE(converter);
  auto output = PcmBuffer::make(kSpeech, 1024);
  std::optional<Error> error;
  const auto status = converter->convert(*output, error, [&](uint32_t, ConverterInputStatus& s) {
    static int calls = 0;
    s = calls++ == 0 ? ConverterInputStatus::kHaveData : ConverterInputStatus::kNoDataNow;
    return s == ConverterInputStatus::kHaveData ? std::shared_ptr<const PcmBuffer>(PcmBuffer::make(mic, 0))
                                                : nullptr;
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(output->frameLength(), 0u);
  EXPECT_EQ(status, ConverterOutputStatus::kInputRanDry);

  EXPECT_FALSE(AudioConverter::make({0, 1, SampleType::kInt16}, kSpeech));
  EXPECT_FALSE(AudioConverter::make({std::nan(""), 1, SampleType::kInt16}, kSpeech));
  EXPECT_FALSE(AudioConverter::make({48000, 0, SampleType::kInt16}, kSpeech));
  EXPECT_TRUE(AudioConverter::make({48000, 9, SampleType::kInt16}, kSpeech));
  EXPECT_FALSE(AudioConverter::make({48000, 1025, SampleType::kInt16}, kSpeech));
  EXPECT_FALSE(AudioConverter::make(kSpeech, {48000, 9, SampleType::kInt16}));

  // A buffer in the wrong format is an error, not a crash.
  std::optional<Error> wrong;
  converter->convert(*output, wrong, [](uint32_t, ConverterInputStatus& s) {
    s = ConverterInputStatus::kHaveData;
    return std::shared_ptr<const PcmBuffer>(PcmBuffer::make(kSpeech, 16));
  });
  EXPECT_TRUE(wrong);
}

}  // namespace
}  // namespace listener
