// Live mode: transcribes the default microphone until standard input ends.
#include "capture/tap.h"
#include "control/stop_watcher.h"
#include "driver/modes.h"
#include "output/stream.h"
#include "platform/audio/audio_converter.h"

namespace listener {

void transcribeLive(Prepared& prepared, Platform& platform) {
  SpeechAnalyzer& analyzer = *prepared.analyzer;

  const auto format = analyzer.bestAvailableAudioFormat(Modules{prepared.transcriber});
  if (!format) fail(std::string(messages::kNoAudioFormat));
  const auto analyzerFormat = std::make_shared<const AudioFormat>(*format);

  auto queue = std::make_shared<InputQueue>();
  if (auto started = analyzer.start(queue); !started.ok()) fail(started.error().description);

  std::unique_ptr<AudioEngine> engine = platform.makeEngine();
  AudioEngine::InputNode& input = engine->inputNode();
  const auto micFormat = std::make_shared<const AudioFormat>(input.outputFormat(0));
  if (!(micFormat->sampleRate > 0)) fail(std::string(messages::kNoMicrophone));

  std::shared_ptr<AudioConverter> converter = AudioConverter::make(*micFormat, *analyzerFormat);
  if (!converter) fail(std::string(messages::kCantConvert));

  auto tapContext = std::make_shared<TapContext>(TapContext{analyzerFormat, micFormat, converter, queue});
  input.installTap(0, 4096, *micFormat, [tapContext](std::shared_ptr<const PcmBuffer> buffer, AudioTime time) {
    convertAndQueue(*tapContext, buffer, time);
  });
  tapContext.reset();  // the tap owns it now
  converter.reset();

  if (auto started = engine->start(); !started.ok()) {
    fail(std::string(messages::kCouldntStartMicrophone) + started.error().description);
  }
  emit(events::ready());

  auto stop = std::make_shared<StopSignal>();
  startStopWatcher(stop);
  stop->wait("run()");

  engine->stop();
  input.removeTap(0);
  queue->finish();
  (void)analyzer.finalizeAndFinishThroughEndOfInput();  // a failure here loses nothing more
  prepared.reader->wait();
  exitProcess(0);
}

}  // namespace listener
