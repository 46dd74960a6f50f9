// Hears where utterances start and end with the same voice-activity detector
// the decoder runs (a front end of its own, with the decoder's settings, fed
// the same pieces), and gathers the cepstral mean of each utterance's frames,
// the frames the decoder will normalise. Decoding an utterance with its own
// mean is what the acoustic model was trained with; the decoder alone only
// learns a mean after the speech it describes, blended with the speech before.
// In a file it looks ahead of the decoder, so that each utterance starts from
// its own mean (and the spread of its cepstra, to which the decoder adapts the
// model), and its utterances are the file's: the decoder's own front end
// hears weaker sounds there. Live it runs beside the decoder, for a second
// pass. Not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

struct fe_s;
struct cmd_ln_s;

namespace listener {

class SpeechSegmenter {
 public:
  // A front end from the decoder's configuration, read after the decoder was
  // made from it (so it holds the model's feature settings too).
  static Result<std::unique_ptr<SpeechSegmenter>> make(cmd_ln_s* config, int piece);
  ~SpeechSegmenter();
  SpeechSegmenter(const SpeechSegmenter&) = delete;
  SpeechSegmenter& operator=(const SpeechSegmenter&) = delete;

  // Looks at the next samples of the stream.
  void process(std::span<const int16_t> samples);
  // Audio heard before the first sample, as the decoder hears it: the front
  // end learns the noise floor from it; it counts on no timeline.
  void lead(std::span<const int16_t> samples);
  // The stream ended: an utterance still open ends here.
  void finish();

  // Samples up to here may be decoded: the mean of every utterance that starts
  // before it is known (or its utterance is too long to wait for), and so is
  // the start of every utterance whose lead of quiet begins before it.
  int64_t settled() const;
  // At a multiple of the piece, up to settled(): whether the detector heard
  // speech there.
  bool inSpeechAt(int64_t position) const;
  // Where the first frames of the first utterance that starts after
  // `position` begin, once the detector has heard it: its start, less the
  // lead the detector kept before it was sure.
  std::optional<int64_t> leadAfter(int64_t position) const;
  // The cepstral mean of the first utterance that starts after `position`, once known.
  std::optional<std::vector<float>> meanAfter(int64_t position) const;
  // How far the cepstra of an utterance's frames stray from their mean.
  struct Spread {
    int64_t start = 0;          // the utterance's, as the detector heard it
    int64_t frames = 0;
    std::vector<float> values;  // each coefficient's standard deviation
    // The frames themselves, row by row, as they came: the first of them, as
    // many as a look-ahead holds. Held by the segmenter, until it is next fed
    // or told to forget.
    std::span<const float> cepstra;
  };
  // The spread of the first utterance that starts after `position`, once
  // all of it is known (or its utterance is too long to wait for).
  std::optional<Spread> spreadAfter(int64_t position) const;
  // The cepstral mean of the utterance that ended at `position`, if one did
  // and it is still held.
  std::optional<std::vector<float>> meanEndingAt(int64_t position) const;
  // Utterances that end by `position` are no longer needed.
  void forget(int64_t position);
  // Where the detector last heard speech end (0: the stream began quiet);
  // none while it hears speech.
  std::optional<int64_t> quietSince() const;

  struct FrontEndFree {
    void operator()(fe_s* fe) const noexcept;
  };

 private:
  struct Utterance {
    int64_t start = 0;  // the piece boundary where the detector heard speech
    std::vector<double> sum;
    std::vector<double> squares;  // of each coefficient, for the spread
    std::vector<float> rows;      // the first frames, as they came
    int64_t frames = 0;
    // Adds a frame's coefficients to the sums (not to `frames`).
    void add(const float* row);
    bool closed = false;
    int64_t end = 0;  // where it closed
  };
  static std::vector<float> meanOf(const Utterance& utterance);
  SpeechSegmenter(std::unique_ptr<fe_s, FrontEndFree> fe, int piece, int64_t lead);
  void analyse(std::span<const int16_t> piece);
  void endUtterance();

  std::unique_ptr<fe_s, FrontEndFree> fe_;
  const int piece_;
  const int64_t lead_;               // samples the detector keeps before it is sure of speech
  int width_ = 0;                    // coefficients per frame
  std::vector<float> cepstra_;       // frames the front end hands back, row by row
  std::vector<float*> rows_;
  std::deque<Utterance> utterances_;
  int64_t samples_ = 0;
  bool inSpeech_ = false;
  int64_t quietSince_ = 0;
};

}  // namespace listener
