#include "platform/audio/audio_converter.h"

#include <cmath>
#include <limits>

namespace listener {
namespace {

// The resampler mixes channels by their layout up to this many; beyond it the
// layouts mean nothing, and the input is mixed to mono here, every channel
// weighing the same.
constexpr uint32_t kMostLayoutChannels = 8;
constexpr uint32_t kMaxChannels = 1024;
constexpr double kMaxRate = 768000;

bool convertible(const AudioFormat& f, uint32_t maxChannels) {
  return f.channelCount >= 1 && f.channelCount <= maxChannels && std::isfinite(f.sampleRate) &&
         f.sampleRate >= 1 && f.sampleRate <= kMaxRate && f.sampleRate == std::floor(f.sampleRate);
}

AVChannelLayout layoutOf(const AudioFormat& f) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, static_cast<int>(f.channelCount));
  return layout;
}

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!convertible(from, kMaxChannels) || !convertible(to, kMostLayoutChannels)) return nullptr;
  const bool premix = from.channelCount > kMostLayoutChannels;
  const AudioFormat resampled = premix ? AudioFormat{from.sampleRate, 1, SampleType::kFloat32} : from;
  auto resampler = ffmpeg::makeResampler(
      layoutOf(resampled), ffmpeg::sampleFormat(resampled.sampleType), static_cast<int>(resampled.sampleRate),
      layoutOf(to), ffmpeg::sampleFormat(to.sampleType), static_cast<int>(to.sampleRate));
  if (!resampler) return nullptr;
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, premix, std::move(resampler)));
}

ConverterOutputStatus AudioConverter::convert(PcmBuffer& output, std::optional<Error>& error,
                                              const ConverterInputBlock& input) {
  output.setFrameLength(0);
  if (!(output.format() == to_)) {
    error = Error{"The output buffer is not in the converter's format."};
    return ConverterOutputStatus::kError;
  }
  const uint32_t capacity = output.frameCapacity();
  uint32_t produced = 0;
  const auto take = [&](const uint8_t* in, int frames) {
    if (premix_ && frames > 0) {
      mixed_.resize(static_cast<size_t>(frames));
      ffmpeg::mixToMono(&in, ffmpeg::sampleFormat(from_.sampleType), static_cast<int>(from_.channelCount), frames,
                        mixed_.data());
      in = reinterpret_cast<const uint8_t*>(mixed_.data());
    }
    uint8_t* out = output.data() + size_t{produced} * to_.bytesPerFrame();
    const int made = swr_convert(resampler_.get(), &out, static_cast<int>(capacity - produced),
                                 const_cast<const uint8_t**>(&in), frames);
    if (made < 0) {
      error = Error{ffmpeg::errorText(made)};
      return false;
    }
    produced += static_cast<uint32_t>(made);
    return true;
  };

  // What the resampler holds from earlier input comes first. A non-null input
  // with no frames drains it without ending the stream.
  static const uint8_t kNothing = 0;
  if (!take(&kNothing, 0)) return ConverterOutputStatus::kError;

  while (produced < capacity) {
    const auto wanted = static_cast<uint32_t>(
        std::ceil((capacity - produced) * from_.sampleRate / to_.sampleRate));
    ConverterInputStatus status = ConverterInputStatus::kNoDataNow;
    const std::shared_ptr<const PcmBuffer> buffer = input(wanted, status);
    if (status == ConverterInputStatus::kHaveData && buffer) {
      if (!(buffer->format() == from_)) {
        error = Error{"The input buffer is not in the converter's format."};
        return ConverterOutputStatus::kError;
      }
      if (buffer->frameLength() > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        error = Error{"The input buffer is too long."};
        return ConverterOutputStatus::kError;
      }
      if (!take(buffer->data(), static_cast<int>(buffer->frameLength()))) {
        return ConverterOutputStatus::kError;
      }
      continue;
    }
    if (status == ConverterInputStatus::kEndOfStream) {
      uint8_t* out = output.data() + size_t{produced} * to_.bytesPerFrame();
      const int made = swr_convert(resampler_.get(), &out, static_cast<int>(capacity - produced), nullptr, 0);
      if (made < 0) {
        error = Error{ffmpeg::errorText(made)};
        return ConverterOutputStatus::kError;
      }
      produced += static_cast<uint32_t>(made);
      output.setFrameLength(produced);
      return ConverterOutputStatus::kEndOfStream;
    }
    break;  // no data now
  }
  output.setFrameLength(produced);
  return produced > 0 ? ConverterOutputStatus::kHaveData : ConverterOutputStatus::kInputRanDry;
}

}  // namespace listener
