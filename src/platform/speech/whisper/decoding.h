// Decoding a Whisper model's output as its reference transcriber does: the
// timestamp rules, the suppressed tokens, the no-speech gate combined with
// the average log-probability, and the fallback to higher temperatures when a
// decode repeats itself (its text compresses too well) or is unsure; greedy,
// or a beam search. A stretch of speech longer than what one decode covers
// is decoded window after window, each window starting where the last whole
// segment of the one before ended, so that no word is lost at a border.
//
// A Decoder is one thread's: it holds that thread's network, spectrogram and
// decoder states. The model and vocabulary it reads are shared, read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/network.h"
#include "platform/speech/whisper/vocabulary.h"

namespace listener::whisper {

struct DecodingOptions {
  int beamSize = 1;  // 1: greedy
  int bestOf = 5;    // samples drawn at a temperature above 0
  std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  float compressionRatioThreshold = 2.4f;
  float logProbThreshold = -1.0f;
  float noSpeechThreshold = 0.6f;
  // A window the model itself takes for no speech this surely is dropped
  // however sure it is of its words: music and noise come out as "Thank
  // you." with a likely enough text.
  float certainNoSpeech = 0.75f;
  float maxInitialTimestamp = 1.0f;  // seconds: the first timestamp of a window at most this
  bool conditionOnPreviousText = true;
  // Below this share of the window, the encoder runs on the audio's own length
  // (plus 0.4 s), the rest of the window's positions taken from the model's
  // encoding of padding, instead of all 30 s; 0 encodes the whole window
  // always. On the tuning half's subset (wav, snr10, tele8k, first) 424
  // errors against 438 for the whole window, in half the time.
  // The output projection split with a second thread (Network::shareProjection), for a decoder with a
  // core to spare; the words are the same.
  bool shareProjection = false;
  float shortWindow = 1.0f;
};

// What the model file's configuration says about decoding.
struct ModelSettings {
  std::vector<int> suppressed;       // never sampled
  std::vector<int> suppressedFirst;  // never sampled first (a blank, the end of text)
};

// Reads `folder`/config.json; a missing file gives the reference's lists.
Result<ModelSettings> readModelSettings(const std::string& folder, const Vocabulary& vocabulary);

// One segment of speech, as the model's timestamps place it.
struct Segment {
  int64_t start = 0;  // samples from the start of the audio decoded
  int64_t end = 0;
  std::string text;
};

// What the model is given besides the audio.
struct Model {
  std::shared_ptr<const WhisperModel> network;
  std::shared_ptr<const Vocabulary> vocabulary;
  ModelSettings settings;
};

// The result of decoding one window once.
struct WindowDecode {
  std::vector<int> tokens;  // sampled, without the end of text
  double sumLogProb = 0;
  double avgLogProb = 0;
  double noSpeechProb = 0;
  double compressionRatio = 0;
  float temperature = 0;
};

class Decoder {
 public:
  Decoder(std::shared_ptr<const Model> model, DecodingOptions options);

  // The segments heard in `samples` (16 kHz mono, in [-1, 1]), in order;
  // none for silence or noise. Any length: window after window. Once
  // `abandoned` (when given) is set, it stops within a step of the search
  // and gives none.
  std::vector<Segment> transcribe(std::span<const float> samples, const std::atomic<bool>* abandoned = nullptr);

  // Forgets the text that conditions the next window.
  void resetContext() { context_.clear(); }

  const DecodingOptions& options() const { return options_; }

 private:
  bool abandoned() const { return abandoned_ != nullptr && abandoned_->load(std::memory_order_relaxed); }
  // Decodes the window now encoded, at one temperature.
  WindowDecode decodeOnce(float temperature, std::span<const int> prompt);
  // Decodes it at rising temperatures until a result is sure enough.
  WindowDecode decodeWithFallback(std::span<const int> prompt);
  // The start of a decode: the previous text, then the start of transcript.
  std::vector<int> initialTokens(std::span<const int> prompt) const;
  // Whether the text of `tokens` already repeats itself past the
  // compression threshold: such a decode is given up at once, since its
  // result would be rejected anyway (a loop runs to the longest text).
  bool looping(std::span<const int> tokens) const;
  // The text of the text tokens among `tokens`.
  std::string textOf(std::span<const int> tokens) const;
  // Makes `logits` (one row) obey the suppression and timestamp rules, given
  // the tokens sampled so far.
  void applyRules(std::span<const int> sampled, float* logits) const;
  // The greedy, sampled and beam searches; each fills `tokens` and scores.
  void searchGreedy(float temperature, int promptLength, std::vector<int>& tokens, double& sumLogProb);
  void searchBeam(int promptLength, std::vector<int>& tokens, double& sumLogProb);
  void searchSampled(float temperature, int promptLength, std::vector<int>& tokens, double& sumLogProb);

  const std::shared_ptr<const Model> model_;
  const DecodingOptions options_;
  const Vocabulary::Specials specials_;
  const int vocabularySize_;
  const int textContext_;
  Network network_;
  LogMel mel_;
  std::vector<float> spectrogram_;
  std::vector<float> window_;
  std::vector<float> logits_;    // one row per hypothesis
  std::vector<float> prefillLogits_;  // the start of transcript's row and the last prompt token's
  std::vector<std::unique_ptr<DecoderState>> states_;
  std::vector<int> context_;     // tokens of the segments before
  std::vector<bool> suppressed_;
  std::vector<int> suppressedFirst_;
  std::mt19937 random_;
  const std::atomic<bool>* abandoned_ = nullptr;  // of the transcription under way
};

// Masks in `logits` what the timestamp rules forbid after the tokens
// `sampled` so far: timestamps come in pairs around each segment's text,
// never go back, and every segment lasts; a window opens with a timestamp of
// at most `maxInitial` timestamps; and when the timestamps together are
// likelier than any text token, a timestamp it is.
void applyTimestampRules(std::span<const int> sampled, std::span<float> logits, int endOfText, int timestampBegin,
                         int maxInitial);

// A window's tokens cut into segments at their timestamps.
struct WindowSegments {
  struct Piece {
    size_t from = 0, to = 0;  // token indexes
    int64_t start = 0, end = 0;  // samples from the window's start
  };
  std::vector<Piece> pieces;
  // Frames the next window starts after this one's start: where the last
  // closed segment ended, unless the window ended on a closed segment (or
  // has no timestamps), then all of it.
  int advance = 0;
};
WindowSegments splitAtTimestamps(std::span<const int> tokens, int timestampBegin, int windowFrames);

// The ratio of a text's length to its length compressed with zlib: high for
// text that repeats itself.
double compressionRatio(const std::string& text);

}  // namespace listener::whisper
