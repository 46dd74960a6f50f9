// The speech analysis service, as the listener sees it.
//
// SpeechService answers the questions asked before analysis (availability,
// locale, model assets) and makes analyzers. A SpeechTranscriber carries the
// configuration and the sequence of results; a SpeechAnalyzer consumes audio
// (a queue of buffers, or a whole file) and publishes results on its
// transcriber's sequence, which ends after any of its three finishing
// operations. Operations that wait return when done; every failure carries a
// readable description.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"
#include "base/channel.h"
#include "base/result.h"

namespace listener {

class AudioFile;  // platform/audio/audio_file.h

// A locale made from an identifier such as "en_US", "en-US" or "de_DE.UTF-8".
struct Locale {
  std::string identifier;
};

// A rational time: value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 1;

  double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }
};

struct MediaTimeRange {
  MediaTime start;
  MediaTime duration;
};

enum class ReportingOption : unsigned { kVolatileResults = 1, kFastResults = 2 };
enum class AttributeOption : unsigned { kAudioTimeRange = 1 };

// Sets of options, as bit masks of the enums above.
struct TranscriptionOptions {
  unsigned bits = 0;
};
struct ReportingOptions {
  unsigned bits = 0;
  bool has(ReportingOption o) const { return (bits & static_cast<unsigned>(o)) != 0; }
};
struct AttributeOptions {
  unsigned bits = 0;
  bool has(AttributeOption o) const { return (bits & static_cast<unsigned>(o)) != 0; }
};

struct TranscriberResult {
  std::string text;
  bool isFinal = false;
  MediaTimeRange range;  // on the timeline of all audio given to the analyzer
};

using ResultSequence = Channel<TranscriberResult>;

// One buffer of audio in the analyzer's format.
struct AnalyzerInput {
  explicit AnalyzerInput(std::shared_ptr<const PcmBuffer> pcm) : buffer(std::move(pcm)) {}
  std::shared_ptr<const PcmBuffer> buffer;
};

// The live input of an analyzer: unbounded, so the audio thread never waits.
using InputQueue = Channel<AnalyzerInput>;

class SpeechTranscriber {
 public:
  SpeechTranscriber(Locale locale, TranscriptionOptions transcriptionOptions,
                    ReportingOptions reportingOptions, AttributeOptions attributeOptions)
      : locale_(std::move(locale)),
        transcriptionOptions_(transcriptionOptions),
        reportingOptions_(reportingOptions),
        attributeOptions_(attributeOptions) {}
  SpeechTranscriber(const SpeechTranscriber&) = delete;
  SpeechTranscriber& operator=(const SpeechTranscriber&) = delete;

  const Locale& locale() const { return locale_; }
  ReportingOptions reportingOptions() const { return reportingOptions_; }

  // The results, read by one consumer; the analyzer driving this transcriber
  // is the producer.
  ResultSequence& results() { return results_; }

 private:
  const Locale locale_;
  // Kept as the driver asked; nothing reads them: the recognizer has no
  // transcription options, and its results always carry their time range.
  const TranscriptionOptions transcriptionOptions_;
  const ReportingOptions reportingOptions_;
  const AttributeOptions attributeOptions_;
  ResultSequence results_;
};

using Modules = std::vector<std::shared_ptr<SpeechTranscriber>>;

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  // Returns once the model is installed, or fails.
  virtual Status downloadAndInstall() = 0;
};

class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;

  // The format the analysis wants for these modules; none if there is none.
  virtual std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) = 0;

  // Starts analysis of `input` in the background and returns once it is
  // under way; fails when analysis cannot start.
  virtual Status start(std::shared_ptr<InputQueue> input) = 0;

  // Analyzes the whole file; returns the time of its last sample, none when
  // it held no samples, or fails (for a read error part-way, say). A failure
  // finishes the analysis: the results of everything read before it,
  // finals included, are delivered, and then the results end.
  virtual Result<std::optional<MediaTime>> analyzeSequence(AudioFile& file) = 0;

  // Finalizes the results up to `through`, then finishes: the results end.
  virtual Status finalizeAndFinish(MediaTime through) = 0;

  // Stops at once and finishes: the results end. Cannot fail.
  virtual void cancelAndFinishNow() = 0;

  // Once the input queue is finished: consumes it to its end, finalizes
  // everything, then finishes: the results end.
  virtual Status finalizeAndFinishThroughEndOfInput() = 0;
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;

  // False when this machine cannot transcribe on device.
  virtual bool isAvailable() = 0;

  // A supported locale equivalent to `locale`, or none.
  virtual std::optional<Locale> supportedLocale(const Locale& locale) = 0;

  // A request that installs what `modules` need, none when nothing is missing,
  // or a failure.
  virtual Result<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const Modules& modules) = 0;

  // An analyzer driving `modules`. Cannot fail; problems surface when it starts.
  virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) = 0;
};

}  // namespace listener
