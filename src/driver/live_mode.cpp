// Live mode: transcribes the default microphone until its stop input ends.
#include "base/stop_request.h"
#include "capture/tap.h"
#include "control/stop_watcher.h"
#include "driver/driver.h"
#include "output/stream.h"
#include "platform/audio/audio_converter.h"

namespace listener {

Status transcribeLive(Prepared& prepared, Platform& platform) {
  SpeechAnalyzer& analyzer = *prepared.analyzer;

  const auto format = analyzer.bestAvailableAudioFormat(Modules{prepared.transcriber});
  if (!format) return Error{std::string(messages::kNoAudioFormat)};
  const auto analyzerFormat = std::make_shared<const AudioFormat>(*format);

  auto queue = std::make_shared<InputQueue>();
  // The recognizer could not start (its model would not load, say): nothing
  // about the microphone to answer, so the run ends with the reason.
  if (auto started = analyzer.start(queue); !started.ok()) {
    return Error{std::string(messages::kStopped) + started.error().description};
  }

  std::unique_ptr<AudioEngine> engine = platform.makeEngine();
  AudioEngine::InputNode& input = engine->inputNode();
  const auto inputFormat = input.outputFormat(0);
  if (!inputFormat.ok()) return Error{std::string(messages::kNoMicrophone)};
  const auto micFormat = std::make_shared<const AudioFormat>(inputFormat.value());

  auto converter = AudioConverter::make(*micFormat, *analyzerFormat);
  if (!converter.ok()) return Error{std::string(messages::kCantConvert)};

  auto tapContext = std::make_shared<TapContext>(
      TapContext{analyzerFormat, micFormat, std::move(converter.value()), queue});
  input.installTap(0, 4096, *micFormat, [tapContext](std::shared_ptr<const PcmBuffer> buffer, AudioTime time) {
    convertAndQueue(*tapContext, buffer, time);
  });
  tapContext.reset();  // the tap owns it now

  if (auto started = engine->start(); !started.ok()) {
    return Error{std::string(messages::kCouldntStartMicrophone) + started.error().description};
  }
  emit(events::ready());

  // Capture ends at the end of the stop input, or when the process is asked
  // to stop: the same end, with the finals of everything heard.
  auto stop = std::make_shared<StopSignal>();
  startStopWatcher(platform.stopInput, stop);
  whenStopRequested([stop] { stop->signal(); });
  stop->wait();

  engine->stop();
  input.removeTap(0);
  queue->finish();
  (void)analyzer.finalizeAndFinishThroughEndOfInput();  // a failure here loses nothing more
  prepared.reader->wait();
  return success();
}

}  // namespace listener
