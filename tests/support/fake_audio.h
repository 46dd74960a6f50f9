// Audio that a test makes up: a file of silence that may fail part-way, and
// a microphone engine that delivers a fixed capture, or fails as told. For
// the driver's tests, which then need no sound server and no decoder.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_file.h"

namespace listener::test {

// `frames` frames of mono float silence at `rate`; with `failAfter`, reads
// fail with that error once that many frames were read.
class FakeAudioFile : public AudioFile {
 public:
  FakeAudioFile(double rate, int64_t frames, std::optional<Error> failure = std::nullopt, int64_t failAfter = 0)
      : format_{rate, 1, SampleType::kFloat32}, left_(frames), failure_(std::move(failure)), failAfter_(failAfter) {}

  AudioFormat processingFormat() const override { return format_; }
  Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames) override {
    if (failure_ && read_ >= failAfter_) return *failure_;
    auto count = static_cast<uint32_t>(std::min<int64_t>(frames, left_));
    if (failure_) count = static_cast<uint32_t>(std::min<int64_t>(count, failAfter_ - read_));
    auto buffer = PcmBuffer::make(format_, std::max<uint32_t>(count, 1));
    if (!buffer.ok()) return buffer.error();
    buffer.value()->setFrameLength(count);
    left_ -= count;
    read_ += count;
    return buffer;
  }

 private:
  const AudioFormat format_;
  int64_t left_;
  int64_t read_ = 0;
  const std::optional<Error> failure_;
  const int64_t failAfter_;
};

// An engine whose microphone captures `capture` (buffers in `microphone`'s
// format), delivered to the tap on a thread of its own once started; `stop`
// returns once all of it was delivered.
class FakeAudioEngine : public AudioEngine, private AudioEngine::InputNode {
 public:
  std::optional<AudioFormat> microphone;  // none: there is no microphone
  std::optional<Error> startFailure;
  std::vector<std::shared_ptr<const PcmBuffer>> capture;

  ~FakeAudioEngine() override { stop(); }
  AudioEngine::InputNode& inputNode() override { return *this; }
  Status start() override {
    if (startFailure) return *startFailure;
    capturing_ = std::thread([this] {
      int64_t at = 0;
      for (const auto& buffer : capture) {
        if (tap_) tap_(buffer, AudioTime{at, buffer->format().sampleRate});
        at += buffer->frameLength();
      }
    });
    return success();
  }
  void stop() override {
    if (capturing_.joinable()) capturing_.join();
  }

 private:
  Result<AudioFormat> outputFormat(int) override {
    if (!microphone) return Error{"No default source"};
    return *microphone;
  }
  void installTap(int, uint32_t, const AudioFormat&, TapBlock block) override { tap_ = std::move(block); }
  void removeTap(int) override { tap_ = nullptr; }

  TapBlock tap_;
  std::thread capturing_;
};

}  // namespace listener::test
