#include "platform/speech/engine_analyzer.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <utility>

#include "platform/audio/audio_file.h"
#include "platform/audio/converted_file.h"
#include "platform/speech/worker_count.h"

namespace listener {
namespace {

constexpr size_t kMostRecognizers = 8;
// The address space one more recognizer's thread reserves (its stack and its
// allocator's arena) beyond its memory.
constexpr int64_t kRecognizerAddressSpace = int64_t{256} << 20;

AudioFormat formatOf(const SpeechEngine& engine) {
  return AudioFormat{static_cast<double>(engine.sampleRate()), 1, SampleType::kFloat32};
}

}  // namespace

EngineAnalyzer::EngineAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber, LoadEngine load, MakeDetector detector)
    : transcriber_(std::move(transcriber)),
      makeDetector_(std::move(detector)),
      loader_(&EngineAnalyzer::load, this, std::move(load)) {}

EngineAnalyzer::~EngineAnalyzer() { cancelAndFinishNow(); }

void EngineAnalyzer::load(LoadEngine load) {
  Result<std::shared_ptr<const SpeechEngine>> loaded =
      transcriber_ ? load() : Result<std::shared_ptr<const SpeechEngine>>(Error{"There is nothing to analyze for."});
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded.ok()) {
    stage_ = Stage::kLoadFailed;
    loadError_ = loaded.error();
  } else {
    engine_ = std::move(loaded.value());
    stage_ = Stage::kLoaded;
    wanted_ = workerCount(engine_->recognizerMemory(), engine_->recognizerMemory() + kRecognizerAddressSpace,
                          kMostRecognizers);
  }
  changed_.notify_all();
}

std::optional<AudioFormat> EngineAnalyzer::bestAvailableAudioFormat(const Modules& modules) {
  if (modules.empty()) return std::nullopt;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stage_ != Stage::kLoading; });
  // Before the engine is there, the format it will want: 16 kHz, mono.
  if (engine_ == nullptr) return AudioFormat{16000, 1, SampleType::kFloat32};
  return formatOf(*engine_);
}

Status EngineAnalyzer::start(std::shared_ptr<InputQueue> input) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stage_ != Stage::kLoading; });
  if (stage_ == Stage::kLoadFailed) return Error{"Couldn't load the speech model: " + loadError_.description};
  if (stage_ != Stage::kLoaded || cancelled_ || input == nullptr) return Error{"The analysis has already started."};
  // Live, the finals' decodes come while the partials' recognizer waits for
  // speech: with two cores or more, they may use its core.
  auto finals = engine_->makeRecognizer(usableCores() >= 2);
  if (!finals.ok()) return finals.error();
  // Partials are a courtesy: without the memory for their recognizer, the
  // finals still come.
  std::unique_ptr<Recognizer> drafts;
  if (transcriber_->reportingOptions().has(ReportingOption::kVolatileResults)) {
    if (auto made = engine_->makePartialRecognizer(); made.ok()) drafts = std::move(made.value());
  }
  ResultSequence& results = transcriber_->results();
  auto live = LiveTranscription::start(
      engine_, makeDetector_(*engine_, Listening::kLive), std::move(finals.value()), std::move(drafts),
      std::move(input), [&results](TranscriberResult result) { results.yield(std::move(result)); }, {});
  if (!live.ok()) return live.error();
  live_ = std::move(live.value());
  stage_ = Stage::kDecoding;
  return success();
}

Result<std::optional<MediaTime>> EngineAnalyzer::analyzeSequence(AudioFile& file) {
  ResultSequence& results = transcriber_->results();
  // One buffer an utterance: a stretch holds its utterance whole.
  auto stretches =
      std::make_shared<Stretches>([&results](TranscriberResult result) { results.yield(std::move(result)); }, 1);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stage_ != Stage::kLoading; });
    if (stage_ == Stage::kLoadFailed) {
      lock.unlock();
      finishResults();
      return loadError_;
    }
    if (stage_ != Stage::kLoaded || cancelled_) {
      lock.unlock();
      finishResults();
      return Error{"The analysis has already started."};
    }
    stage_ = Stage::kDecoding;
    stretches_ = stretches;
  }
  // One recognizer at least, or nothing is heard: without it the analysis fails.
  auto first = engine_->makeRecognizer();
  if (!first.ok()) {
    stretches->cancel();
    finishResults();
    return first.error();
  }
  startRecognizers(1, std::move(first.value()));
  auto frames = feed(file, *stretches);
  if (!frames.ok()) {
    // What was read before the failure is still decoded to its last word:
    // the results end with the finals of everything heard.
    stretches->finish();
    finishResults();
    return frames.error();
  }
  if (frames.value() == 0) return std::optional<MediaTime>();
  return std::optional<MediaTime>(
      MediaTime{frames.value(), static_cast<int32_t>(file.processingFormat().sampleRate)});
}

Result<int64_t> EngineAnalyzer::feed(AudioFile& file, Stretches& stretches) {
  const SpeechEngine& engine = *engine_;
  const AudioFormat format = formatOf(engine);
  const std::unique_ptr<VoiceActivityDetector> detector = makeDetector_(engine, Listening::kFile);
  std::deque<float> held;  // the samples from `heldFrom` on
  int64_t heldFrom = 0;
  std::vector<VoiceActivityDetector::Utterance> closed;
  size_t begun = 0;
  std::optional<Error> failed;
  // Hands the closed utterances to the recognizers; false once cancelled.
  const auto hand = [&]() {
    for (const auto& utterance : closed) {
      const int64_t from = std::max(utterance.start, heldFrom);
      const int64_t to = std::min(utterance.end, heldFrom + static_cast<int64_t>(held.size()));
      if (to <= from) continue;
      auto buffer = PcmBuffer::make(format, static_cast<uint32_t>(to - from));
      if (!buffer.ok()) {
        failed = buffer.error();
        return false;
      }
      std::copy(held.begin() + (from - heldFrom), held.begin() + (to - heldFrom), buffer.value()->floatData());
      buffer.value()->setFrameLength(static_cast<uint32_t>(to - from));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        onsets_[from] = std::max(from, utterance.onset);
      }
      if (stretches.begin(from) >= 2 && ++begun == 1) startRecognizers(wanted_ - 1);
      if (!stretches.yield(AnalyzerInput(std::move(buffer.value())))) return false;
      stretches.close();
    }
    closed.clear();
    const int64_t keep = detector->keepFrom();
    while (heldFrom < keep && !held.empty()) {
      held.pop_front();
      ++heldFrom;
    }
    return true;
  };

  const auto frames = readConverted(file, format, [&](const PcmBuffer& converted) {
    const std::span<const float> samples(converted.floatData(), converted.frameLength());
    held.insert(held.end(), samples.begin(), samples.end());
    detector->process(samples, closed);
    return hand();  // false: cancelled, or out of memory
  });
  if (!frames.ok()) {
    // What was heard before the failure is still decoded.
    detector->finish(closed);
    hand();
    return frames.error();
  }
  if (failed) return *failed;
  detector->finish(closed);
  hand();
  if (failed) return *failed;
  return frames.value();
}

void EngineAnalyzer::recognize(std::shared_ptr<Stretches> stretches, std::unique_ptr<Recognizer> made) {
  std::shared_ptr<const SpeechEngine> engine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine = engine_;
  }
  if (made == nullptr) {
    // Should a further one not be made, the others do its share.
    auto another = engine->makeRecognizer();
    if (!another.ok()) return;
    made = std::move(another.value());
  }
  Recognizer& recognizer = *made;
  std::vector<float> samples;
  while (auto stretch = stretches->take()) {
    samples.clear();
    int64_t onset = stretch->origin;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = onsets_.find(stretch->origin); it != onsets_.end()) {
        onset = it->second;
        onsets_.erase(it);
      }
    }
    while (true) {
      const auto item = stretch->input->next();
      const auto* value = std::get_if<AnalyzerInput>(&item);
      if (value == nullptr) break;
      const PcmBuffer& buffer = *value->buffer;
      samples.insert(samples.end(), buffer.floatData(), buffer.floatData() + buffer.frameLength());
    }
    for (auto& words : recognizer.recognize(samples)) {
      stretches->publish(*stretch, placedResult(std::move(words), stretch->origin, onset, engine->sampleRate(), true));
    }
    stretches->done(*stretch);
  }
}

void EngineAnalyzer::startRecognizers(size_t count, std::unique_ptr<Recognizer> first) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_ || stretches_ == nullptr) return;
  try {
    for (size_t i = 0; i < count; ++i) {
      recognizers_.emplace_back(&EngineAnalyzer::recognize, this, stretches_, i == 0 ? std::move(first) : nullptr);
    }
  } catch (const std::system_error&) {
    // No more threads to be had: the recognizers there are do the work.
  }
}

void EngineAnalyzer::finishResults() {
  std::vector<std::thread> recognizers;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stage_ != Stage::kLoading; });
    recognizers = std::move(recognizers_);
  }
  for (auto& thread : recognizers) thread.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = stage_ == Stage::kLoadFailed ? stage_ : Stage::kDone;
    if (!finished_) {
      finished_ = true;
      transcriber_->results().finish();
    }
  }
  if (loader_.joinable() && loader_.get_id() != std::this_thread::get_id()) loader_.join();
}

Status EngineAnalyzer::finalizeAndFinish(MediaTime) {
  std::shared_ptr<Stretches> stretches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stretches = stretches_;
  }
  if (stretches == nullptr) {
    finishResults();
    return Error{"The analysis was never started."};
  }
  stretches->finish();
  finishResults();
  return success();
}

void EngineAnalyzer::cancelAndFinishNow() {
  std::shared_ptr<Stretches> stretches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    stretches = stretches_;
    changed_.notify_all();
  }
  if (stretches != nullptr) stretches->cancel();
  if (live_ != nullptr) live_->cancel();
  finishResults();
}

Status EngineAnalyzer::finalizeAndFinishThroughEndOfInput() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;  // what has not started now never will
    changed_.notify_all();
  }
  if (live_ != nullptr) live_->finish();
  finishResults();
  return success();
}

}  // namespace listener
