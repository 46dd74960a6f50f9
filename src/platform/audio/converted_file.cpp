#include "platform/audio/converted_file.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/audio/audio_converter.h"

namespace listener {
namespace {

constexpr uint32_t kChunk = 4096;  // frames read from a file at a time, at most

}  // namespace

Result<int64_t> readConverted(AudioFile& file, const AudioFormat& format,
                              const std::function<bool(const PcmBuffer&)>& take) {
  const AudioFormat fileFormat = file.processingFormat();
  auto made = AudioConverter::make(fileFormat, format);
  if (!made.ok()) return Error{"The audio's format can't be converted for the speech model."};
  AudioConverter& converter = *made.value();
  // Chunks are read so that each converts to at most kChunk frames (plus the
  // resampler's margin), whatever the file's rate: a file that claims 1 Hz
  // must not make every buffer 16000 times its size.
  const double ratio = format.sampleRate / fileFormat.sampleRate;
  const auto chunk = static_cast<uint32_t>(std::clamp(std::floor(kChunk / ratio), 1.0, double{kChunk}));
  const uint32_t capacity = *convertedCapacity(chunk, fileFormat.sampleRate, format.sampleRate);

  int64_t frames = 0;
  bool ended = false, drained = false;
  while (!drained) {
    std::shared_ptr<const PcmBuffer> read;
    if (!ended) {
      auto next = file.read(chunk);
      if (!next.ok()) return next.error();
      read = next.value();
      ended = read->frameLength() == 0;
      frames += read->frameLength();
    }
    auto output = PcmBuffer::make(format, capacity);
    if (!output.ok()) return output.error();
    auto converted = converter.convert(*output.value(), [&](uint32_t, ConverterInputStatus& status) {
      if (ended) {
        status = ConverterInputStatus::kEndOfStream;
        return std::shared_ptr<const PcmBuffer>();
      }
      status = read ? ConverterInputStatus::kHaveData : ConverterInputStatus::kNoDataNow;
      return std::exchange(read, nullptr);
    });
    if (!converted.ok()) return converted.error();
    // At the end the converter gives out what it still holds, maybe in parts.
    drained = ended && output.value()->frameLength() < capacity;
    if (!take(*output.value())) break;
  }
  return frames;
}

}  // namespace listener
