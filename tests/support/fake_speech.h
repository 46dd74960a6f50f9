// A speech service that records what it was asked and answers as told, for
// the driver's paths that the real service cannot be made to take. Each call
// is also written to standard error as a line, so that a test running the
// driver in a child process sees the calls made before the child ended.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/speech/speech.h"

namespace listener::testing {

inline void record(std::vector<std::string>& calls, std::string call) {
  const std::string line = call + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  calls.push_back(std::move(call));
}

class FakeAnalyzer : public SpeechAnalyzer {
 public:
  explicit FakeAnalyzer(std::vector<std::string>& calls) : calls_(calls) {}
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules&) override {
    record(calls_, "bestAvailableAudioFormat");
    return AudioFormat{16000, 1, SampleType::kInt16};
  }
  Status start(std::shared_ptr<InputQueue>) override {
    record(calls_, "start");
    return success();
  }
  Result<std::optional<MediaTime>> analyzeSequence(AudioFile&) override {
    record(calls_, "analyzeSequence");
    return std::optional<MediaTime>();
  }
  Status finalizeAndFinish(MediaTime) override { return success(); }
  void cancelAndFinishNow() override {}
  Status finalizeAndFinishThroughEndOfInput() override { return success(); }

 private:
  std::vector<std::string>& calls_;
};

class FakeSpeechService : public SpeechService {
 public:
  bool available = true;
  std::vector<std::string> supported;  // locale identifiers answered as themselves
  std::optional<Error> requestFailure;
  bool modelMissing = false;
  std::optional<Error> installFailure;

  std::vector<std::string> calls;  // what was asked, in order

  bool isAvailable() override {
    record(calls, "isAvailable");
    return available;
  }
  std::optional<Locale> supportedLocale(const Locale& locale) override {
    record(calls, "supportedLocale " + locale.identifier);
    for (const auto& id : supported) {
      if (id == locale.identifier) return Locale{"resolved " + id};
    }
    return std::nullopt;
  }
  Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const Modules& modules) override {
    record(calls, "assetInstallationRequest " + modules.at(0)->locale().identifier);
    if (requestFailure) return *requestFailure;
    if (!modelMissing) return std::unique_ptr<AssetInstallationRequest>();
    return std::unique_ptr<AssetInstallationRequest>(new Request(*this));
  }
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const Modules&) override {
    record(calls, "makeAnalyzer");
    return std::make_unique<FakeAnalyzer>(calls);
  }

 private:
  struct Request : AssetInstallationRequest {
    explicit Request(FakeSpeechService& service) : service_(service) {}
    Status downloadAndInstall() override {
      record(service_.calls, "downloadAndInstall");
      if (service_.installFailure) return *service_.installFailure;
      return success();
    }
    FakeSpeechService& service_;
  };
};

}  // namespace listener::testing
