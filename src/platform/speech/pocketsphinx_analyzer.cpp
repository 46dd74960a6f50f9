#include "platform/speech/pocketsphinx_analyzer.h"


#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "platform/audio/audio_file.h"
#include "platform/audio/converted_file.h"
#include "platform/speech/locale.h"
#include "platform/speech/narrow_band.h"
#include "platform/speech/worker_count.h"

namespace listener {
namespace {

// A file is cut where the detector has heard no speech for at least a piece
// before the cut and a step after it (the detector's lead, which a decoder
// starting there would lack, is shorter), once the stretch is this long.
constexpr int64_t kShortestStretch = 10 * 16000;

// Buffers (a step each, about a third of a second) a stretch holds before its
// reader waits for its decoder: a stretch of a minute and a half goes to a
// decoder whole while another decodes the one before.
constexpr size_t kStretchBuffers = 288;

constexpr size_t kMostDecoders = 8;
// What one more decoder takes: its own model and search, with room to spare;
// and the address space it reserves (its thread's stack and allocator arena).
constexpr int64_t kDecoderMemory = int64_t{160} << 20;
constexpr int64_t kDecoderAddressSpace = int64_t{256} << 20;

// Decodes what `input` brings until it ends.
void decodeAll(PocketSphinxDecoder& decoder, InputQueue& input, const PocketSphinxDecoder::Publish& publish) {
  while (true) {
    const auto item = input.next();
    const auto* value = std::get_if<AnalyzerInput>(&item);
    if (value == nullptr) return;
    const PcmBuffer& buffer = *value->buffer;
    decoder.process({buffer.int16Data(), buffer.frameLength()}, publish);
  }
}

// Decoders for one file.
size_t fileDecoders() { return workerCount(kDecoderMemory, kDecoderAddressSpace, kMostDecoders); }

}  // namespace

const AudioFormat PocketSphinxAnalyzer::kFormat{PocketSphinxDecoder::kSampleRate, 1, SampleType::kInt16};

PocketSphinxAnalyzer::PocketSphinxAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber,
                                           std::optional<std::string> model, PocketSphinxDecoder::Purpose expected)
    : transcriber_(std::move(transcriber)),
      model_(model),
      worker_(&PocketSphinxAnalyzer::work, this, std::move(model), expected) {}

PocketSphinxAnalyzer::~PocketSphinxAnalyzer() { cancelAndFinishNow(); }

void PocketSphinxAnalyzer::work(std::optional<std::string> model, PocketSphinxDecoder::Purpose expected) {
  Result<std::unique_ptr<PocketSphinxDecoder>> loaded =
      Error{transcriber_ ? "The speech model is not installed." : "There is nothing to analyze for."};
  if (model && transcriber_) loaded = PocketSphinxDecoder::load(modelPaths(*model), expected);
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<Stretches> stretches;
  bool narrowBand = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!loaded.ok()) {
      stage_ = Stage::kLoadFailed;
      loadError_ = loaded.error();
      changed_.notify_all();
      return;
    }
    // Only a file is cut; a file handed to an analyzer loaded for live audio
    // is decoded whole, by one decoder.
    if (expected == PocketSphinxDecoder::Purpose::kFile) detector_ = loaded.value()->makeDetector();
    frameShift_ = loaded.value()->frameShift();
    stage_ = Stage::kLoaded;
    changed_.notify_all();
    changed_.wait(lock, [&] { return input_ != nullptr || stretches_ != nullptr || cancelled_; });
    input = input_;
    stretches = stretches_;
    narrowBand = narrowBand_;
  }

  PocketSphinxDecoder& decoder = *loaded.value();
  if (stretches != nullptr) {
    // A decoder's front end is made with its model, with its purpose's
    // threshold between speech and silence: a file handed to an analyzer
    // loaded for live audio gets a decoder loaded for files.
    std::unique_ptr<PocketSphinxDecoder> forFiles;
    if (expected != PocketSphinxDecoder::Purpose::kFile) {
      auto made = PocketSphinxDecoder::load(modelPaths(*model), PocketSphinxDecoder::Purpose::kFile);
      if (made.ok()) forFiles = std::move(made.value());
    }
    PocketSphinxDecoder& fileDecoder = forFiles != nullptr ? *forFiles : decoder;
    prepare(fileDecoder, PocketSphinxDecoder::Purpose::kFile);
    if (narrowBand) fileDecoder.adaptToNarrowBand();
    decodeStretches(fileDecoder, *stretches, true);
  } else if (input != nullptr) {
    prepare(decoder, PocketSphinxDecoder::Purpose::kLive);
    ResultSequence& results = transcriber_->results();
    const auto publish = [&](TranscriberResult result) { results.yield(std::move(result)); };
    decodeAll(decoder, *input, publish);
    // Finished under the lock that `cancelAndFinishNow` sets cancelled_
    // under: either the cancel came first and no final of the last utterance
    // is published, or it comes after the finals, which then precede the end.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_) decoder.finish(publish);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = Stage::kDone;
  changed_.notify_all();
}

void PocketSphinxAnalyzer::prepare(PocketSphinxDecoder& decoder, PocketSphinxDecoder::Purpose purpose) {
  decoder.setPurpose(purpose);
  const ReportingOptions options = transcriber_->reportingOptions();
  // Volatile results at most every 128 ms of speech with fast results, 512 ms without.
  decoder.setPartials(options.has(ReportingOption::kVolatileResults),
                      options.has(ReportingOption::kFastResults) ? 2048 : 8192);
}

void PocketSphinxAnalyzer::decodeStretches(PocketSphinxDecoder& decoder, Stretches& stretches, bool fresh) {
  while (auto stretch = stretches.take()) {
    if (!fresh) {
      decoder.restart();
      prepare(decoder, PocketSphinxDecoder::Purpose::kFile);
    }
    fresh = false;
    // The decoder counts from the stretch's first sample. A cancelled run's
    // results are dropped by `stretches`.
    const auto publish = [&](TranscriberResult result) {
      result.range.start.value += stretch->origin;
      stretches.publish(*stretch, std::move(result));
    };
    decodeAll(decoder, *stretch->input, publish);
    decoder.finish(publish);
    stretches.done(*stretch);
  }
}

void PocketSphinxAnalyzer::help(std::string model, std::shared_ptr<Stretches> stretches, bool narrowBand) {
  // Should its model not load, the other decoders do its share.
  auto loaded = PocketSphinxDecoder::load(modelPaths(model), PocketSphinxDecoder::Purpose::kFile);
  if (!loaded.ok()) return;
  prepare(*loaded.value(), PocketSphinxDecoder::Purpose::kFile);
  if (narrowBand) loaded.value()->adaptToNarrowBand();
  decodeStretches(*loaded.value(), *stretches, true);
}

std::optional<AudioFormat> PocketSphinxAnalyzer::bestAvailableAudioFormat(const Modules& modules) {
  for (const auto& module : modules) {
    const auto id = languageAndRegion(module->locale());
    if (!id || catalogueEntry(*id) == nullptr) return std::nullopt;
  }
  if (modules.empty()) return std::nullopt;
  return kFormat;
}

Status PocketSphinxAnalyzer::attach(std::shared_ptr<InputQueue> input, std::shared_ptr<Stretches> stretches,
                                    bool narrowBand) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stage_ != Stage::kLoading; });
  if (stage_ == Stage::kLoadFailed) return loadError_;
  if (stage_ != Stage::kLoaded || input_ != nullptr || stretches_ != nullptr || cancelled_) {
    return Error{"The analysis has already started."};
  }
  input_ = std::move(input);
  stretches_ = std::move(stretches);
  narrowBand_ = narrowBand;
  stage_ = Stage::kDecoding;
  changed_.notify_all();
  return success();
}

Status PocketSphinxAnalyzer::start(std::shared_ptr<InputQueue> input) { return attach(std::move(input), nullptr); }

Result<std::optional<MediaTime>> PocketSphinxAnalyzer::analyzeSequence(AudioFile& file) {
  ResultSequence& results = transcriber_->results();
  auto stretches = std::make_shared<Stretches>(
      [&results](TranscriberResult result) { results.yield(std::move(result)); },
      kStretchBuffers);
  // Whatever the container, a file sampled at 8 kHz carries nothing above
  // 4 kHz, and nor does one coded from 8 kHz sound that decodes at more.
  const bool narrowBand = file.sourceRate() <= kNarrowBandRate;
  if (auto attached = attach(nullptr, stretches, narrowBand); !attached.ok()) {
    finishResults();
    return attached.error();
  }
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

Result<int64_t> PocketSphinxAnalyzer::feed(AudioFile& file, Stretches& stretches) {
  // Cuts fall on steps that hold whole pieces of the decoders and whole
  // frames, so that a stretch's decoder frames and reads its detector where
  // one decoder of the whole file would.
  SpeechSegmenter* detector = nullptr;
  int64_t step = PocketSphinxDecoder::kPiece;
  size_t decoders = 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detector = detector_.get();
    step = std::lcm(int64_t{PocketSphinxDecoder::kPiece}, int64_t{frameShift_});
    if (detector != nullptr && model_) decoders = fileDecoders();
  }
  int64_t origin = 0;  // of the current stretch
  bool helping = false;  // the further decoders were started
  int64_t cut = 0;     // samples before this went to a stretch
  std::vector<int16_t> held;  // after it: the step the detector is still hearing
  std::optional<Error> failed;
  const auto hand = [&](size_t count) {
    auto buffer = PcmBuffer::make(kFormat, static_cast<uint32_t>(std::max<size_t>(count, 1)));
    if (!buffer.ok()) {
      failed = buffer.error();
      return false;
    }
    std::copy_n(held.begin(), count, buffer.value()->int16Data());
    buffer.value()->setFrameLength(static_cast<uint32_t>(count));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
    cut += static_cast<int64_t>(count);
    return stretches.yield(AnalyzerInput(std::move(buffer.value())));
  };
  const auto take = [&](std::span<const int16_t> samples) {
    while (!samples.empty()) {
      const int64_t heard = cut + static_cast<int64_t>(held.size());
      const auto toStep = static_cast<size_t>(step - heard % step);
      const auto part = samples.first(std::min(samples.size(), toStep));
      samples = samples.subspan(part.size());
      held.insert(held.end(), part.begin(), part.end());
      if (detector == nullptr || decoders == 1) {
        if (!hand(held.size())) return false;
        continue;
      }
      detector->process(part);
      if ((heard + static_cast<int64_t>(part.size())) % step != 0) continue;
      // A whole step after `cut` was heard: the stretch may end at `cut`.
      const auto quiet = detector->quietSince();
      detector->forget(cut);
      if (quiet && *quiet <= cut - PocketSphinxDecoder::kPiece && cut - origin >= kShortestStretch) {
        origin = cut;
        if (stretches.begin(origin) >= 2 && !helping) {
          helping = true;
          startHelpers(decoders - 1);
        }
      }
      if (!hand(held.size())) return false;
    }
    return true;
  };

  // On a failure, what was read before it is still decoded.
  const auto fail = [&](Error error) {
    if (!failed && !held.empty()) hand(held.size());
    return error;
  };

  stretches.begin(0);
  const auto frames = readConverted(file, kFormat, [&](const PcmBuffer& converted) {
    return take({converted.int16Data(), converted.frameLength()});  // false: cancelled, or out of memory
  });
  if (!frames.ok()) return fail(frames.error());
  if (failed) return *failed;
  if (!held.empty()) hand(held.size());
  return frames.value();
}

void PocketSphinxAnalyzer::startHelpers(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_ || !model_) return;
  try {
    for (size_t i = 0; i < count; ++i) {
      helpers_.emplace_back(&PocketSphinxAnalyzer::help, this, *model_, stretches_, narrowBand_);
    }
  } catch (const std::system_error&) {
    // No more threads to be had: the decoders there are do the work.
  }
}

void PocketSphinxAnalyzer::finishResults() {
  std::vector<std::thread> helpers;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stage_ == Stage::kDone || stage_ == Stage::kLoadFailed; });
    helpers = std::move(helpers_);
  }
  // A file's further decoders may still be at their last stretch.
  for (auto& helper : helpers) helper.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  // Everything the file held is already queued; ending the input lets the
  // decoders decode it to the end and finalize the last utterance.
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<Stretches> stretches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input = input_;
    stretches = stretches_;
  }
  if (input == nullptr && stretches == nullptr) {
    finishResults();
    return Error{"The analysis was never started."};
  }
  if (input != nullptr) input->finish();
  if (stretches != nullptr) stretches->finish();
  finishResults();
  return success();
}

void PocketSphinxAnalyzer::cancelAndFinishNow() {
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<Stretches> stretches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    input = input_;
    stretches = stretches_;
    changed_.notify_all();
  }
  if (input != nullptr) input->cancel();
  if (stretches != nullptr) stretches->cancel();
  finishResults();
}

Status PocketSphinxAnalyzer::finalizeAndFinishThroughEndOfInput() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input_ == nullptr && stretches_ == nullptr) {
      // Nothing to finalize; still end the results so no reader waits forever.
      cancelled_ = true;
      changed_.notify_all();
    }
  }
  finishResults();
  return success();
}

}  // namespace listener
