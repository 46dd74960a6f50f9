#include "platform/speech/pocketsphinx_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "platform/library_errors.h"

namespace listener {
namespace {

static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is kept as float");

// Pieces fed to the decoder at once: under ten frames, so that the voice
// detector's state is seen after every change (a larger piece can hide the
// end of one utterance and the start of the next).
constexpr int kPiece = 1024;

// How far before the detected start of speech a second pass begins.
constexpr int64_t kLookBack = 8000;  // 0.5 s

// A second pass is worth its cost when the utterance moved the cepstral mean
// by more than this (Euclidean distance over all coefficients). Within a
// stream of one speaker and channel, shifts stay well below it; from the
// initial mean to telephone-band speech they are several times larger.
constexpr float kRedecodeShift = 4.0f;

// Longest utterance kept for a second pass; a longer one is decoded once.
constexpr int64_t kLongestRedecode = 30 * 16000;

float distance(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

// The library's log: errors are kept (the library may end the process right
// after one, and the listener then says why), everything else is dropped.
void keepErrors(void*, err_lvl_t level, const char* format, ...) {
  if (level != ERR_ERROR && level != ERR_FATAL) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // 'FATAL: "mdef.c", line 680: What went wrong' keeps what went wrong, as
  // one line, up to the first byte that is not text (a damaged file's
  // content, quoted).
  std::string_view said = text;
  if (const auto line = said.find("\", line "); line != std::string_view::npos) {
    if (const auto colon = said.find(": ", line); colon != std::string_view::npos) said.remove_prefix(colon + 2);
  }
  // Made in place: the library may be reporting that memory ran out.
  char message[sizeof text];
  size_t length = 0;
  for (const char c : said) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte)) {
      if (length > 0 && message[length - 1] != ' ') message[length++] = ' ';
    } else if (byte < 0x80 && std::isprint(byte)) {
      message[length++] = c;
    } else {
      break;
    }
  }
  while (length > 0 && message[length - 1] == ' ') --length;
  recordLibraryError(std::string_view(message, length));
}

// Silences the C library before anything else touches it: its log goes
// nowhere, and standard error stays untouched even for a bad argument.
void silenceLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(keepErrors, nullptr);
    err_set_debug_level(0);
  });
}

bool isFiller(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

}  // namespace

const DecoderSettings& defaultDecoderSettings() {
  // Chosen with bench/decoder_bench on the LibriVox and card recordings of
  // pocketsphinx-testdata, as recorded and passed through a telephone band:
  // -fwdflat no: the second flat-lexicon pass costs 0.1 to 0.9 s at the end of
  //   each utterance, time a live host waits for its final.
  // -vad_postspeech 30: declares the end of speech 0.2 s sooner than the
  //   default 50 without splitting sentences at their pauses.
  // -vad_threshold 3.0: fewer noise bursts taken for speech; word errors fell
  //   from 27 to 22 % on the recordings and from 55 to 44 % on their
  //   telephone-band copies (4.0 starts to cut speech).
  // -maxhmmpf 4000: caps the active models per frame; decoding takes 40 %
  //   less CPU with the same words (3000 began to lose some).
  // -bestpath no: the lattice search at the end of an utterance took up to
  //   0.3 s before each final and changed a word either way, no more.
  static const DecoderSettings settings = {
      {"-fwdflat", "no"},
      {"-bestpath", "no"},
      {"-vad_postspeech", "30"},
      {"-vad_threshold", "3.0"},
      {"-maxhmmpf", "4000"},
  };
  return settings;
}

Result<std::unique_ptr<PocketSphinxDecoder>> PocketSphinxDecoder::load(
    const ModelPaths& paths, const DecoderSettings& settings) {
  silenceLibrary();
  std::vector<std::string> words = {"-hmm", paths.acousticModel, "-lm", paths.languageModel,
                                    "-dict", paths.dictionary, "-logfn", "/dev/null"};
  for (const auto& [name, value] : settings) {
    words.push_back(name);
    words.push_back(value);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("listen"));
  for (auto& w : words) argv.push_back(w.data());
  Config config(cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE));
  if (!config) return Error{"The speech model's settings were refused."};
  Decoder decoder(ps_init(config.get()));
  if (!decoder) return Error{"The speech model in " + paths.acousticModel + " couldn't be loaded."};
  if (ps_start_stream(decoder.get()) < 0 || ps_start_utt(decoder.get()) < 0) {
    return Error{"The speech decoder couldn't start."};
  }
  return std::unique_ptr<PocketSphinxDecoder>(new PocketSphinxDecoder(std::move(decoder), std::move(config)));
}

void PocketSphinxDecoder::DecoderFree::operator()(ps_decoder_s* decoder) const noexcept { ps_free(decoder); }
void PocketSphinxDecoder::ConfigFree::operator()(cmd_ln_s* config) const noexcept { cmd_ln_free_r(config); }

PocketSphinxDecoder::PocketSphinxDecoder(Decoder decoder, Config config)
    : config_(std::move(config)), decoder_(std::move(decoder)) {
  cmd_ln_t* settings = config_.get();
  const int rate = static_cast<int>(cmd_ln_float32_r(settings, "-samprate"));
  const int frameRate = static_cast<int>(cmd_ln_int32_r(settings, "-frate"));
  if (rate > 0 && frameRate > 0) frameShift_ = rate / frameRate;
  startSpeech_ = static_cast<int>(cmd_ln_int32_r(settings, "-vad_startspeech"));
  speechLead_ = startSpeech_ + static_cast<int>(cmd_ln_int32_r(settings, "-vad_prespeech"));
  cmn_t* cmn = ps_get_feat(decoder_.get())->cmn_struct;
  goodMean_.resize(static_cast<size_t>(cmn->veclen));
  cmn_live_get(cmn, goodMean_.data());
}

PocketSphinxDecoder::~PocketSphinxDecoder() = default;

void PocketSphinxDecoder::process(std::span<const int16_t> samples, const Publish& publish) {
  if (state_ == State::kFinished) return;
  while (!samples.empty()) {
    // Pieces end on multiples of kPiece on the timeline of all samples fed,
    // and the detector is read only there: the same audio gives the same
    // words however it was cut into buffers (a live capture's buffers follow
    // the machine's load).
    const auto toBoundary = static_cast<size_t>(int64_t{kPiece} - samples_ % int64_t{kPiece});
    const auto piece = samples.first(std::min(samples.size(), toBoundary));
    samples = samples.subspan(piece.size());
    ps_process_raw(decoder_.get(), piece.data(), piece.size(), FALSE, FALSE);
    keep(piece);
    samples_ += static_cast<int64_t>(piece.size());
    if (samples_ % int64_t{kPiece} != 0) continue;
    const bool inSpeech = ps_get_in_speech(decoder_.get()) != 0;
    if (state_ == State::kListening && inSpeech) {
      state_ = State::kInSpeech;
      speechStart_ = std::max<int64_t>(0, samples_ - int64_t{speechLead_} * frameShift_);
      // The detector needs startspeech frames of speech, somewhere in this piece.
      speechOnset_ = std::max<int64_t>(0, samples_ - int64_t{startSpeech_} * frameShift_ - int64_t{kPiece} / 2);
      lastPartialCheck_ = samples_;
      lastPartial_.clear();
    } else if (state_ == State::kInSpeech && !inSpeech) {
      endUtterance(publish);
      lastUtteranceEnd_ = samples_;
      ps_start_utt(decoder_.get());
      state_ = State::kListening;
    } else if (state_ == State::kInSpeech && partials_ &&
               samples_ - lastPartialCheck_ >= partialInterval_) {
      publishPartial(publish);
    }
  }
}

void PocketSphinxDecoder::keep(std::span<const int16_t> piece) {
  kept_.insert(kept_.end(), piece.begin(), piece.end());
  const int64_t end = samples_ + static_cast<int64_t>(piece.size());
  // While in speech everything since the look-back before its start stays,
  // up to the longest utterance a second pass takes.
  const int64_t from = state_ == State::kInSpeech && end - (speechStart_ - kLookBack) <= kLongestRedecode
                           ? speechStart_ - kLookBack
                           : end - kLookBack - int64_t{speechLead_} * frameShift_;
  if (from > keptStart_ + static_cast<int64_t>(kPiece) * 8) {
    const auto drop = static_cast<size_t>(std::min<int64_t>(from - keptStart_, static_cast<int64_t>(kept_.size())));
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    keptStart_ += static_cast<int64_t>(drop);
  }
}

void PocketSphinxDecoder::startStream(int64_t origin) {
  ps_start_stream(decoder_.get());
  streamOrigin_ = origin;
}

void PocketSphinxDecoder::redecode(const std::vector<float>& mean) {
  // Not into the previous utterance: its last words would be heard twice.
  const int64_t from = std::max({keptStart_, speechStart_ - kLookBack, lastUtteranceEnd_});
  startStream(from);
  ps_start_utt(decoder_.get());
  cmn_live_set(ps_get_feat(decoder_.get())->cmn_struct, mean.data());
  const auto offset = static_cast<size_t>(from - keptStart_);
  ps_process_raw(decoder_.get(), kept_.data() + offset, kept_.size() - offset, FALSE, FALSE);
  ps_end_utt(decoder_.get());
}

void PocketSphinxDecoder::finish(const Publish& publish) {
  if (state_ == State::kFinished) return;
  if (state_ == State::kInSpeech) {
    endUtterance(publish);
  } else {
    ps_end_utt(decoder_.get());  // nothing was heard: the utterance is dropped
  }
  state_ = State::kFinished;
}

void PocketSphinxDecoder::publishPartial(const Publish& publish) {
  lastPartialCheck_ = samples_;
  const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
  if (hypothesis == nullptr || *hypothesis == '\0' || lastPartial_ == hypothesis) return;
  lastPartial_ = hypothesis;
  TranscriberResult result;
  result.text = hypothesis;
  result.isFinal = false;
  result.range.start = MediaTime{speechStart_, kSampleRate};
  result.range.duration = MediaTime{samples_ - speechStart_, kSampleRate};
  publish(std::move(result));
}

void PocketSphinxDecoder::endUtterance(const Publish& publish) {
  ps_end_utt(decoder_.get());
  cmn_t* cmn = ps_get_feat(decoder_.get())->cmn_struct;
  const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
  if (hypothesis == nullptr || *hypothesis == '\0') {
    // Noise, not speech: its frames would skew the cepstral mean for the next
    // real utterance, so the mean goes back to what it was after the last one.
    cmn_live_set(cmn, goodMean_.data());
    return;
  }
  std::vector<float> mean(goodMean_.size());
  cmn_live_get(cmn, mean.data());
  const bool keptAll = keptStart_ <= std::max<int64_t>(0, speechStart_ - kLookBack);
  if (keptAll && distance(mean, goodMean_) > kRedecodeShift) {
    redecode(mean);
    hypothesis = ps_get_hyp(decoder_.get(), nullptr);
    cmn_live_set(cmn, mean.data());  // the second pass counted the same frames again
  }
  goodMean_ = mean;

  // The utterance spans its real words.
  int64_t firstFrame = -1, lastFrame = -1;
  for (ps_seg_t* seg = ps_seg_iter(decoder_.get()); seg != nullptr; seg = ps_seg_next(seg)) {
    if (isFiller(ps_seg_word(seg))) continue;
    int start = 0, end = 0;
    ps_seg_frames(seg, &start, &end);
    if (firstFrame < 0) firstFrame = start;
    lastFrame = end;
  }
  // The utterance starts with its first word, or where the detector heard
  // speech begin when that is earlier (the first words were lost).
  int64_t start = firstFrame >= 0 ? std::min(streamOrigin_ + firstFrame * frameShift_, speechOnset_)
                                  : speechOnset_;
  int64_t end = lastFrame >= 0 ? streamOrigin_ + (lastFrame + 1) * frameShift_ : samples_;
  start = std::clamp<int64_t>(start, 0, samples_);
  end = std::clamp<int64_t>(end, start, samples_);

  TranscriberResult result;
  result.text = hypothesis != nullptr ? hypothesis : "";
  result.isFinal = true;
  result.range.start = MediaTime{start, kSampleRate};
  result.range.duration = MediaTime{end - start, kSampleRate};
  if (!result.text.empty()) publish(std::move(result));
}

}  // namespace listener
