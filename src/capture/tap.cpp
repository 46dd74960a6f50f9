#include "capture/tap.h"

#include <cmath>

namespace listener {

std::optional<uint32_t> outputCapacity(uint32_t frames, double analyzerRate, double micRate) {
  const double ratio = analyzerRate / micRate;
  const double scaled = static_cast<double>(frames) * ratio;
  constexpr double kLimit = 4294967296.0;  // 2^32
  if (!std::isfinite(scaled) || scaled <= -1 || scaled >= kLimit) return std::nullopt;
  const double capacity = std::trunc(scaled) + 1024;
  if (capacity > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(capacity);
}

void convertAndQueue(TapContext& context, const std::shared_ptr<const PcmBuffer>& buffer, AudioTime) {
  const auto capacity =
      outputCapacity(buffer->frameLength(), context.analyzerFormat->sampleRate, context.micFormat->sampleRate);
  if (!capacity) return;
  auto output = PcmBuffer::make(*context.analyzerFormat, *capacity);
  if (!output) return;

  // The converter pulls its input: it gets the captured buffer once, and "no
  // data now" for every later request of this call.
  bool supplied = false;
  const auto supplyOnce = [&supplied, buffer](uint32_t, ConverterInputStatus& status) {
    if (!supplied) {
      supplied = true;
      status = ConverterInputStatus::kHaveData;
      return buffer;
    }
    status = ConverterInputStatus::kNoDataNow;
    return std::shared_ptr<const PcmBuffer>();
  };
  std::optional<Error> error;
  context.converter->convert(*output, error, supplyOnce);
  if (error || output->frameLength() == 0) return;
  context.producer->yield(AnalyzerInput(std::move(output)));
}

}  // namespace listener
