#include "platform/audio/audio_converter.h"

#include <cmath>
#include <limits>

#include "platform/audio/ffmpeg.h"

namespace listener {
namespace {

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

std::optional<uint32_t> convertedCapacity(uint32_t frames, double fromRate, double toRate) {
  const double scaled = static_cast<double>(frames) * (toRate / fromRate);
  constexpr double kLimit = 4294967296.0;  // 2^32
  if (!std::isfinite(scaled) || scaled <= -1 || scaled >= kLimit) return std::nullopt;
  const double capacity = std::trunc(scaled) + 1024;
  if (capacity > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(capacity);
}

void AudioConverter::ResamplerFree::operator()(SwrContext* resampler) const noexcept { swr_free(&resampler); }

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to, bool premix, Resampler resampler)
    : from_(from), to_(to), premix_(premix), resampler_(std::move(resampler)) {}

AudioConverter::~AudioConverter() = default;

Result<std::unique_ptr<AudioConverter>> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!convertible(from, kMostInputChannels) || !convertible(to, kMostLayoutChannels)) {
    return Error{"The audio's format can't be converted."};
  }
  const bool premix = from.channelCount > kMostLayoutChannels;
  const AudioFormat resampled = premix ? AudioFormat{from.sampleRate, 1, SampleType::kFloat32} : from;
  auto made = ffmpeg::makeResampler(
      layoutOf(resampled), ffmpeg::sampleFormat(resampled.sampleType), static_cast<int>(resampled.sampleRate),
      layoutOf(to), ffmpeg::sampleFormat(to.sampleType), static_cast<int>(to.sampleRate));
  if (!made.ok()) return made.error();
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, premix, Resampler(made.value().release())));
}

Result<ConverterOutputStatus> AudioConverter::convert(PcmBuffer& output, const ConverterInputBlock& input) {
  output.setFrameLength(0);
  if (!(output.format() == to_)) return Error{"The output buffer is not in the converter's format."};
  const uint32_t capacity = output.frameCapacity();
  uint32_t produced = 0;
  // Resamples `frames` frames at `in` (none: the end of the stream) onto what
  // was produced.
  const auto take = [&](const uint8_t* in, int frames) -> Status {
    if (premix_ && frames > 0) {
      mixed_.resize(static_cast<size_t>(frames));
      ffmpeg::mixToMono(&in, ffmpeg::sampleFormat(from_.sampleType), static_cast<int>(from_.channelCount), frames,
                        mixed_.data());
      in = reinterpret_cast<const uint8_t*>(mixed_.data());
    }
    auto made = ffmpeg::resample(resampler_.get(), output.data() + size_t{produced} * to_.bytesPerFrame(),
                                 static_cast<int>(capacity - produced), in, frames);
    if (!made.ok()) return made.error();
    produced += static_cast<uint32_t>(made.value());
    return success();
  };

  // What the resampler holds from earlier input comes first. An input with
  // no frames drains it without ending the stream.
  static const uint8_t kNothing = 0;
  if (auto status = take(&kNothing, 0); !status.ok()) return status.error();

  while (produced < capacity) {
    const auto wanted = static_cast<uint32_t>(
        std::ceil((capacity - produced) * from_.sampleRate / to_.sampleRate));
    ConverterInputStatus status = ConverterInputStatus::kNoDataNow;
    const std::shared_ptr<const PcmBuffer> buffer = input(wanted, status);
    if (status == ConverterInputStatus::kHaveData && buffer) {
      if (!(buffer->format() == from_)) return Error{"The input buffer is not in the converter's format."};
      if (buffer->frameLength() > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        return Error{"The input buffer is too long."};
      }
      if (auto taken = take(buffer->data(), static_cast<int>(buffer->frameLength())); !taken.ok()) {
        return taken.error();
      }
      continue;
    }
    if (status == ConverterInputStatus::kEndOfStream) {
      if (auto taken = take(nullptr, 0); !taken.ok()) return taken.error();
      output.setFrameLength(produced);
      return ConverterOutputStatus::kEndOfStream;
    }
    break;  // no data now
  }
  output.setFrameLength(produced);
  return produced > 0 ? ConverterOutputStatus::kHaveData : ConverterOutputStatus::kInputRanDry;
}

}  // namespace listener
