#include "platform/speech/pocketsphinx_analyzer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_file.h"
#include "platform/speech/locale.h"

namespace listener {
namespace {

constexpr uint32_t kFileChunk = 4096;   // frames read from a file at a time
constexpr size_t kFileReadAhead = 16;   // converted chunks queued for the decoder

}  // namespace

const AudioFormat PocketSphinxAnalyzer::kFormat{PocketSphinxDecoder::kSampleRate, 1, SampleType::kInt16};

PocketSphinxAnalyzer::PocketSphinxAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber,
                                           std::optional<std::string> model)
    : transcriber_(std::move(transcriber)), worker_(&PocketSphinxAnalyzer::work, this, std::move(model)) {}

PocketSphinxAnalyzer::~PocketSphinxAnalyzer() { cancelAndFinishNow(); }

void PocketSphinxAnalyzer::work(std::optional<std::string> model) {
  Result<std::unique_ptr<PocketSphinxDecoder>> loaded =
      Error{transcriber_ ? "The speech model is not installed." : "There is nothing to analyze for."};
  if (model && transcriber_) loaded = PocketSphinxDecoder::load(modelPaths(*model));
  std::shared_ptr<InputQueue> input;
  auto purpose = PocketSphinxDecoder::Purpose::kLive;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!loaded.ok()) {
      stage_ = Stage::kLoadFailed;
      loadError_ = loaded.error();
      changed_.notify_all();
      return;
    }
    stage_ = Stage::kLoaded;
    changed_.notify_all();
    changed_.wait(lock, [&] { return input_ != nullptr || cancelled_; });
    input = input_;
    purpose = purpose_;
  }

  PocketSphinxDecoder& decoder = *loaded.value();
  decoder.setPurpose(purpose);
  const ReportingOptions options = transcriber_->reportingOptions();
  // Volatile results at most every 128 ms of speech with fast results, 512 ms without.
  decoder.setPartials(options.has(ReportingOption::kVolatileResults),
                      options.has(ReportingOption::kFastResults) ? 2048 : 8192);
  ResultSequence& results = transcriber_->results();
  const auto publish = [&](TranscriberResult result) { results.yield(std::move(result)); };

  bool ended = input == nullptr;  // cancelled before any input came
  while (!ended) {
    auto item = input->next();
    if (auto* value = std::get_if<AnalyzerInput>(&item)) {
      const PcmBuffer& buffer = *value->buffer;
      decoder.process({buffer.int16Data(), buffer.frameLength()}, publish);
    } else {
      ended = true;
    }
  }
  // Finished under the lock that `cancelAndFinishNow` sets cancelled_ under:
  // either the cancel came first and no final of the last utterance is
  // published, or it comes after the finals, which then precede the end.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cancelled_) decoder.finish(publish);
  stage_ = Stage::kDone;
  changed_.notify_all();
}

std::optional<AudioFormat> PocketSphinxAnalyzer::bestAvailableAudioFormat(const Modules& modules) {
  for (const auto& module : modules) {
    const auto id = languageAndRegion(module->locale());
    if (!id || catalogueEntry(*id) == nullptr) return std::nullopt;
  }
  if (modules.empty()) return std::nullopt;
  return kFormat;
}

Status PocketSphinxAnalyzer::attach(std::shared_ptr<InputQueue> input, PocketSphinxDecoder::Purpose purpose) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stage_ != Stage::kLoading; });
  if (stage_ == Stage::kLoadFailed) return loadError_;
  if (stage_ != Stage::kLoaded || input_ != nullptr || cancelled_) {
    return Error{"The analysis has already started."};
  }
  input_ = std::move(input);
  purpose_ = purpose;
  stage_ = Stage::kDecoding;
  changed_.notify_all();
  return success();
}

Status PocketSphinxAnalyzer::start(std::shared_ptr<InputQueue> input) {
  return attach(std::move(input), PocketSphinxDecoder::Purpose::kLive);
}

Result<std::optional<MediaTime>> PocketSphinxAnalyzer::analyzeSequence(AudioFile& file) {
  // A few buffers ahead of the decoder: reading never runs far ahead of
  // decoding, so memory stays flat however long the file is.
  auto input = std::make_shared<InputQueue>(kFileReadAhead);
  if (auto attached = attach(input, PocketSphinxDecoder::Purpose::kFile); !attached.ok()) {
    finishResults();
    return attached.error();
  }
  auto frames = feed(file, *input);
  if (!frames.ok()) {
    // What was read before the failure is still decoded to its last word:
    // the results end with the finals of everything heard.
    input->finish();
    finishResults();
    return frames.error();
  }
  if (frames.value() == 0) return std::optional<MediaTime>();
  return std::optional<MediaTime>(
      MediaTime{frames.value(), static_cast<int32_t>(file.processingFormat().sampleRate)});
}

Result<int64_t> PocketSphinxAnalyzer::feed(AudioFile& file, InputQueue& input) {
  const AudioFormat fileFormat = file.processingFormat();
  auto made = AudioConverter::make(fileFormat, kFormat);
  if (!made.ok()) return Error{"The audio's format can't be converted for the speech model."};
  AudioConverter& converter = *made.value();
  // Chunks are read so that each converts to at most kFileChunk frames (plus
  // the resampler's margin), whatever the file's rate: a file that claims
  // 1 Hz must not make every buffer 16000 times its size.
  const double ratio = kFormat.sampleRate / fileFormat.sampleRate;
  const auto chunk = static_cast<uint32_t>(std::clamp(std::floor(kFileChunk / ratio), 1.0, double{kFileChunk}));
  const uint32_t capacity = *convertedCapacity(chunk, fileFormat.sampleRate, kFormat.sampleRate);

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

    auto output = PcmBuffer::make(kFormat, capacity);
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
    const uint32_t length = output.value()->frameLength();
    drained = ended && length < capacity;
    if (length > 0) input.yield(AnalyzerInput(std::move(output.value())));
  }
  return frames;
}

void PocketSphinxAnalyzer::finishResults() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stage_ == Stage::kDone || stage_ == Stage::kLoadFailed; });
    if (!finished_) {
      finished_ = true;
      transcriber_->results().finish();
    }
  }
  // The worker has nothing left to do; it ends here rather than with the
  // process. A thread can't join itself (join would throw): no caller runs on
  // the worker today, but this is also the destructor's path, which must not.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

Status PocketSphinxAnalyzer::finalizeAndFinish(MediaTime) {
  // Everything the file held is already queued; finishing the queue lets the
  // worker decode it to the end and finalize the last utterance.
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input = input_;
  }
  if (input == nullptr) {
    finishResults();
    return Error{"The analysis was never started."};
  }
  input->finish();
  finishResults();
  return success();
}

void PocketSphinxAnalyzer::cancelAndFinishNow() {
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    input = input_;
    changed_.notify_all();
  }
  if (input != nullptr) input->cancel();
  finishResults();
}

Status PocketSphinxAnalyzer::finalizeAndFinishThroughEndOfInput() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input_ == nullptr) {
      // Nothing to finalize; still end the results so no reader waits forever.
      cancelled_ = true;
      changed_.notify_all();
    }
  }
  finishResults();
  return success();
}

}  // namespace listener
