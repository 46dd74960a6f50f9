#include "capture/tap.h"

namespace listener {

void convertAndQueue(TapContext& context, const std::shared_ptr<const PcmBuffer>& buffer, AudioTime) {
  const auto capacity =
      convertedCapacity(buffer->frameLength(), context.micFormat->sampleRate, context.analyzerFormat->sampleRate);
  if (!capacity) return;
  auto output = PcmBuffer::make(*context.analyzerFormat, *capacity);
  if (!output.ok()) return;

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
  const auto converted = context.converter->convert(*output.value(), supplyOnce);
  if (!converted.ok() || output.value()->frameLength() == 0) return;
  context.producer->yield(AnalyzerInput(std::move(output.value())));
}

}  // namespace listener
