// The recognizer: one PocketSphinx decoder fed with 16 kHz mono 16-bit audio,
// turning it into utterances with the decoder's voice-activity detection.
//
// While the decoder hears speech it publishes each changed hypothesis as a
// volatile result; when the speech ends, and at `finish`, it publishes the
// utterance as final. Times are on the timeline of all samples fed, counted
// here. Empty hypotheses are never published.
//
// The acoustic model needs the cepstral mean of the speech it hears, which the
// decoder only learns as it goes. When an utterance moved that mean far (the
// first words of a stream, or a new microphone or telephone line), the
// utterance is decoded once more from the samples kept for it: with the mean
// it taught, or, when it moved the mean so far that the speaker, microphone or
// line must have changed, with the mean of its own frames. The first
// utterance of a stream always gets that second pass.
//
// A file has no deadline: there the decoder takes steady background noise out
// first (NoiseReducer, which leaves clean audio as it is), looks ahead
// (SpeechSegmenter) and starts each utterance from that utterance's own
// cepstral mean, with the model stretched towards the spread of its cepstra
// (cepstral_spread.h) and moved to its voice (voice_fit.h), and it searches
// with the engine's slower, more accurate passes; an utterance of a word or
// two said alone is read from its lattice with a stricter price on each word,
// against the words a language model of sentences invents around it. Not
// thread-safe: one thread at a time, which the analyzer guarantees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/speech/model_store.h"
#include "platform/speech/noise_reducer.h"
#include "platform/speech/speech.h"
#include "platform/speech/speech_segmenter.h"
#include "platform/speech/voice_fit.h"

struct ps_decoder_s;
struct cmd_ln_s;

namespace listener {

// Decoder arguments as PocketSphinx's command-line names and values.
using DecoderSettings = std::vector<std::pair<std::string, std::string>>;

// The settings the listener runs with (see the tuning notes in the .cpp).
const DecoderSettings& defaultDecoderSettings();
// The search settings that replace those for a file.
const DecoderSettings& fileSearchSettings();

class PocketSphinxDecoder {
 public:
  static constexpr int kSampleRate = 16000;
  using Publish = std::function<void(TranscriberResult)>;

  // Live audio comes as it is spoken; a file may be read ahead and searched
  // more slowly.
  enum class Purpose { kLive, kFile };

  // Loads the model, with its search made for `purpose`; fails with the
  // reason when PocketSphinx refuses it. `settings` are the live ones;
  // `fileSearch` replaces some of them for a file.
  static Result<std::unique_ptr<PocketSphinxDecoder>> load(
      const ModelPaths& paths, Purpose purpose = Purpose::kLive,
      const DecoderSettings& settings = defaultDecoderSettings(),
      const DecoderSettings& fileSearch = fileSearchSettings());

  // Decoders are large (about 100 MB) and own the C library's state.
  PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
  PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;
  ~PocketSphinxDecoder();

  // Owners of the C library's decoder and its configuration.
  struct DecoderFree {
    void operator()(ps_decoder_s* decoder) const noexcept;
  };
  struct ConfigFree {
    void operator()(cmd_ln_s* config) const noexcept;
  };
  using Decoder = std::unique_ptr<ps_decoder_s, DecoderFree>;
  using Config = std::unique_ptr<cmd_ln_s, ConfigFree>;

  // Volatile results are published only when `partials` is set, checked at
  // most every `partialInterval` samples of speech.
  void setPartials(bool partials, uint32_t partialInterval) {
    partials_ = partials;
    partialInterval_ = partialInterval;
  }

  // What the samples to come are, set before the first of them. Another
  // purpose than the one loaded for costs a second search (most of a second
  // and 50 MB). Should the engine refuse the file's look-ahead or search, the
  // file is decoded as live audio is.
  void setPurpose(Purpose purpose);

  // Adapts the model to speech that came through an 8 kHz channel (see
  // narrow_band.h), set before the first sample and kept across restarts;
  // false, and the model as it was, when the model is not the one the
  // adaptation was made for or the engine refused it.
  bool adaptToNarrowBand();

  // Starts over as if just loaded, without loading the model again (which
  // takes most of a second).
  void restart();

  // A detector that hears where this decoder's utterances begin and end, fed
  // the same samples, by the live threshold between speech and silence (in a
  // file the engine's front end hears weaker sounds within them); none when
  // the engine refuses one.
  std::unique_ptr<SpeechSegmenter> makeDetector() const;
  // The decoder reads its detector at multiples of this many samples: under
  // ten frames, so that the detector's state is seen after every change (a
  // larger piece can hide the end of one utterance and the start of the next).
  static constexpr int kPiece = 1024;
  // Samples per frame of the model's features.
  int frameShift() const { return frameShift_; }

  // Decodes `samples`; results go to `publish` as they come.
  void process(std::span<const int16_t> samples, const Publish& publish);

  // Ends the utterance in progress, publishing it as final. Later input is
  // ignored.
  void finish(const Publish& publish);


 private:
  enum class State { kListening, kInSpeech, kFinished };

  PocketSphinxDecoder(Decoder decoder, Config config, Purpose purpose, DecoderSettings otherSearch);
  // Decodes samples that may go to the decoder now.
  void decode(std::span<const int16_t> samples, const Publish& publish);
  // In a file: hands the decoder what the segmenter has looked past, each
  // utterance starting from its own mean; everything when `all`.
  void decodeSettled(const Publish& publish, bool all);
  void endUtterance(const Publish& publish);
  // In a file: whether the next utterance's first frames (its detector's
  // lead) begin within `samples` of samples_.
  bool leadWithin(int64_t samples) const;
  // In a file, in a pause: the engine's utterance starts afresh, without what
  // its front end took for speech in the pause.
  void dropPause();
  // In a file, in a pause: the engine's front end forgets what it heard of
  // the pause.
  void forgetPause();
  void publishPartial(const Publish& publish);
  // Decodes the kept samples of the utterance again, as one utterance of a
  // stream of their own, with the cepstral mean set to `mean`.
  void redecode(const std::vector<float>& mean);
  // Starts a new decoder stream whose frame 0 is the sample `origin`. After a
  // second pass the stream goes on from where it ended, which is samples_.
  void startStream(int64_t origin);
  // Keeps the samples an utterance may need for a second pass: all of the
  // utterance in speech, a short look-back otherwise.
  void keep(std::span<const int16_t> piece);
  // A file's samples, after noise reduction: to the look-ahead, its first
  // second held back until its lead is fed (`last`: the file ends with these).
  void lookAhead(std::span<const int16_t> samples, bool last);
  // Before a file's first sample: the quietest part of its opening, to the
  // decoder and its look-ahead.
  void feedLead();
  // Moves the model to narrow band or not, each coefficient stretched by
  // `scale` (empty: none); false, and the model as it was, when the engine
  // refused it.
  bool transformModel(bool narrowBand, std::vector<double> scale);
  // Hands the engine a transform in its text form; false when it refused it.
  bool applyTransform(const std::string& transform);
  // In a file: stretches the model to the spread of the utterance to come.
  void adaptToSpread(const SpeechSegmenter::Spread& spread);

  Config config_;    // read by the decoder: outlives it
  Decoder decoder_;
  Purpose loadedFor_;             // what the search made at load is for
  DecoderSettings otherSearch_;   // the settings that make the other purpose's search
  std::optional<std::string> detectorThreshold_;  // the detectors' where the engine's is a file's
  std::unique_ptr<SpeechSegmenter> segmenter_;  // a file's look-ahead, none live
  std::unique_ptr<SpeechSegmenter> ownMeans_;   // live: each utterance's own mean, for a second pass
  std::unique_ptr<NoiseReducer> reducer_;       // a file's, before its look-ahead
  std::vector<int16_t> reduced_;                // what it handed back last
  std::vector<int16_t> ahead_;                  // a file's samples after samples_, not decoded yet
  std::vector<int16_t> opening_;                // a file's first samples, until its lead is fed
  bool ledIn_ = false;                          // the lead was fed
  State state_ = State::kListening;
  int64_t samples_ = 0;           // fed so far: the timeline of results
  int64_t streamOrigin_ = 0;      // the sample of the decoder's frame 0
  int64_t speechStart_ = 0;       // the utterance's first sample, with the detector's lead
  int64_t speechOnset_ = 0;       // where the detector heard speech begin
  int64_t lastUtteranceEnd_ = 0;  // where the decoder heard the last one end
  int64_t lastPartialCheck_ = 0;  // samples_ when the hypothesis was last read
  std::string lastPartial_;
  bool partials_ = true;
  uint32_t partialInterval_ = 2048;
  int frameShift_ = 160;          // samples per decoder frame
  int startSpeech_ = 0;           // frames of speech the detector needs
  int speechLead_ = 0;            // those, plus the pre-speech frames it keeps
  std::string firstSearch_;       // the engine's name for the search made at load
  std::string currentSearch_;     // and for the one in use
  std::vector<float> initialMean_;  // the model's cepstral mean, where a stream starts
  std::vector<float> goodMean_;   // cepstral mean after the last real utterance
  bool heardWords_ = false;       // an utterance had words
  bool noisyPause_ = false;       // in a file, the engine took some of this pause for speech
  int64_t meanSpeech_ = 0;        // samples of the utterances with words the mean has gathered
  bool narrowBand_ = false;       // the model was adapted to narrow band
  std::vector<double> scale_;     // and stretched so (empty: not)
  bool fitted_ = false;           // and fitted to the voice of an utterance
  std::unique_ptr<ModelGaussians> gaussians_;  // a file's: the model's, to fit it to a voice
  int64_t spreadAdaptedFor_ = -1;  // the start of the utterance it was stretched for
  std::vector<int16_t> kept_;     // the latest samples, up to samples_
  int64_t keptStart_ = 0;         // the sample index of kept_[0]
};

}  // namespace listener
