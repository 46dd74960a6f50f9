// File mode: transcribes one audio file from its first sample to its last.
#include "base/stop_request.h"
#include "driver/driver.h"
#include "output/stream.h"

namespace listener {
namespace {

// The file as read up to a stop request: from then on it has ended, so that
// what was read is still decoded to its finals and nothing more is read.
class ReadUntilStopped final : public AudioFile {
 public:
  explicit ReadUntilStopped(std::unique_ptr<AudioFile> file) : file_(std::move(file)) {}

  AudioFormat processingFormat() const override { return file_->processingFormat(); }
  double sourceRate() const override { return file_->sourceRate(); }
  Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames) override {
    if (stopRequested()) return PcmBuffer::make(file_->processingFormat(), 0);
    return file_->read(frames);
  }

 private:
  const std::unique_ptr<AudioFile> file_;
};

}  // namespace

Status transcribeFile(const std::string& path, Prepared& prepared, Platform& platform) {
  // The path is used as given: a relative one is found from the working
  // directory, and messages quote it unchanged.
  auto opened = platform.openForReading(path);
  if (!opened.ok()) return Error{messages::couldntRead(path, opened.error().description)};
  std::unique_ptr<AudioFile> file = std::make_unique<ReadUntilStopped>(std::move(opened.value()));

  emit(events::ready());

  SpeechAnalyzer& analyzer = *prepared.analyzer;
  auto analyzed = analyzer.analyzeSequence(*file);
  file.reset();  // the analyzer has read all it will
  if (!analyzed.ok()) {
    // The analysis has finished with what it read: its finals go out before
    // the error, which stays the last line.
    prepared.reader->wait();
    return Error{messages::couldntRead(path, analyzed.error().description)};
  }
  if (const auto& lastSample = analyzed.value()) {
    if (auto finalized = analyzer.finalizeAndFinish(*lastSample); !finalized.ok()) {
      return Error{messages::couldntRead(path, finalized.error().description)};
    }
  } else {
    analyzer.cancelAndFinishNow();
  }
  prepared.reader->wait();
  return success();
}

}  // namespace listener
