// A speech service that records what it was asked and answers as told, for
// the driver's paths that the real service cannot be made to take. Its
// analyzer hears nothing but counts: each final it publishes is the number
// of frames it was given, so a test sees whether audio went missing on the
// way.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/speech/speech.h"

namespace listener::test {

// What the fakes were asked, in order; any thread.
class CallLog {
 public:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

class FakeAnalyzer : public SpeechAnalyzer {
 public:
  FakeAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber, CallLog& log, std::optional<Error> startFailure)
      : transcriber_(std::move(transcriber)), log_(log), startFailure_(std::move(startFailure)) {}
  // The results always end, so that their reader can.
  ~FakeAnalyzer() override { finish(); }

  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules&) override {
    log_.record("bestAvailableAudioFormat");
    return AudioFormat{16000, 1, SampleType::kInt16};
  }
  Status start(std::shared_ptr<InputQueue> input) override {
    log_.record("start");
    if (startFailure_) return *startFailure_;
    input_ = std::move(input);
    return success();
  }
  Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) override {
    log_.record("analyzeSequence");
    int64_t frames = 0;
    for (;;) {
      auto read = file.read(4096);
      if (!read.ok()) {
        // What was read is heard to its end before the failure is told.
        publish(frames);
        finish();
        return read.error();
      }
      if (read.value()->frameLength() == 0) break;
      frames += read.value()->frameLength();
    }
    frames_ = frames;
    if (frames == 0) return std::optional<MediaTime>();
    return std::optional<MediaTime>(MediaTime{frames, static_cast<int32_t>(file.processingFormat().sampleRate)});
  }
  Status finalizeAndFinish(MediaTime through) override {
    log_.record("finalizeAndFinish " + std::to_string(through.value));
    publish(frames_);
    finish();
    return success();
  }
  void cancelAndFinishNow() override {
    log_.record("cancelAndFinishNow");
    finish();
  }
  Status finalizeAndFinishThroughEndOfInput() override {
    log_.record("finalizeAndFinishThroughEndOfInput");
    int64_t frames = 0;
    while (input_) {
      auto item = input_->next();
      auto* value = std::get_if<AnalyzerInput>(&item);
      if (value == nullptr) break;
      frames += value->buffer->frameLength();
    }
    publish(frames);
    finish();
    return success();
  }

 private:
  void publish(int64_t frames) {
    transcriber_->results().yield(TranscriberResult{std::to_string(frames) + " frames", true, {}});
  }
  void finish() { transcriber_->results().finish(); }

  const std::shared_ptr<SpeechTranscriber> transcriber_;
  CallLog& log_;
  const std::optional<Error> startFailure_;
  std::shared_ptr<InputQueue> input_;
  int64_t frames_ = 0;
};

class FakeSpeechService : public SpeechService {
 public:
  bool available = true;
  std::vector<std::string> supported;  // locale identifiers answered as themselves
  std::optional<Error> requestFailure;
  bool modelMissing = false;
  std::optional<Error> installFailure;
  std::optional<Error> analyzerStartFailure;

  CallLog log;

  bool isAvailable() override {
    log.record("isAvailable");
    return available;
  }
  std::optional<Locale> supportedLocale(const Locale& locale) override {
    log.record("supportedLocale " + locale.identifier);
    for (const auto& id : supported) {
      if (id == locale.identifier) return Locale{"resolved " + id};
    }
    return std::nullopt;
  }
  Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const Modules& modules) override {
    log.record("assetInstallationRequest " + modules.at(0)->locale().identifier);
    if (requestFailure) return *requestFailure;
    if (!modelMissing) return std::unique_ptr<AssetInstallationRequest>();
    return std::unique_ptr<AssetInstallationRequest>(new Request(*this));
  }
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override {
    log.record("makeAnalyzer");
    return std::make_unique<FakeAnalyzer>(modules.at(0), log, analyzerStartFailure);
  }

 private:
  struct Request : AssetInstallationRequest {
    explicit Request(FakeSpeechService& service) : service_(service) {}
    Status downloadAndInstall() override {
      service_.log.record("downloadAndInstall");
      if (service_.installFailure) return *service_.installFailure;
      return success();
    }
    FakeSpeechService& service_;
  };
};

}  // namespace listener::test
