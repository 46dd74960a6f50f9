#include "platform/speech/pocketsphinx_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/library_errors.h"
#include "platform/speech/cepstral_spread.h"
#include "platform/speech/lexicon.h"
#include "platform/speech/narrow_band.h"

namespace listener {
namespace {

static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is kept as float");

// How far before the detected start of speech a second pass begins.
constexpr int64_t kLookBack = 8000;  // 0.5 s

// The engine's front end takes its first frame's level for the noise floor it
// subtracts and hears speech against. A file whose speech starts at its first
// sample (a word cut close, a recording begun mid-sentence) thus starts with
// its floor at the level of its first word, heard as noise. Such a file is led
// in by the quietest tenth of a second of its first second, as if recorded
// just after it. On the tuning half of bench/corpus.py (bench/tune.py), word
// errors pooled: 35.3 % -> 35.1 %, its copies that start at the first sample
// 30.4 % -> 27.7 %, no source worse by more than 0.2. Every file led in so:
// 35.8 % (its human single words 92.6 % -> 94.9 %: a quieter floor than their
// own opening's); led in by silence, 37.0 %; the gate at 30 dB, 35.3 %.
constexpr size_t kOpening = 16000;  // samples of a file searched for its lead
constexpr size_t kLead = 1600;      // ten frames
constexpr double kLoudStart = 20;   // dB under the opening's loudest frame: its first frame is speech

// A second pass is worth its cost when the utterance moved the cepstral mean
// by more than this (Euclidean distance over all coefficients). Its final
// waits for it, about 0.15 s per second of speech, so the threshold is what
// sets the latency of a live call: a sentence's own sounds move the mean by
// 2.5 to 10 even within one speaker and channel, while a new speaker, line or
// microphone moves it several times as far. On the tuning half of
// bench/corpus.py, its ten-minute stream of many speakers and channels
// decoded as one live call (bench/decoder_bench --warm), word errors: 35.6 %
// at 4, 36.8 % at 6, 37.4 % at 8, 38.7 % at 12, 44.0 % with no second pass
// after the first utterance. A live call of one speaker (bench/live_bench.py,
// the LibriVox clips): at 4, 18 of 20 utterances waited for a second pass and
// the median final came 1.16 s after its audio ended; at 6, 6 of 20, median
// 0.03 s; at 8, 4 of 20, median 0.02 s; word errors 27.8 %, 26.1 %, 26.1 %
// (at 6 with the first 5 s of speech always decoded again, as below: 7 of 20,
// median 0.05 s, 26.1 %; the stream of many, 36.8 % still).
constexpr float kRedecodeShift = 6.0f;

// Until the mean has been gathered from this much speech with words (the
// engine's running mean spans 5 s of frames), every utterance has its second
// pass whatever its shift: a stream's first words were heard with a mean
// that knew little of its microphone or line.
constexpr int64_t kSettledSpeech = 5 * 16000;

// The second pass uses the mean of the utterance's own frames when the
// utterance moved the mean by more than this (a new speaker, microphone or
// line: the gathered mean still remembers the old one); below it, the
// gathered mean, which also knows the speech before and is steadier within
// one channel. The first utterance of a stream keeps the mean it taught from
// the model's initial one: with its own mean, the first sentence of a live
// stream through PipeWire came out worse in two end-to-end runs (never through
// PulseAudio). Word errors of the tuning recordings decoded as one live
// stream, a change of channel at nearly every recording (bench/decoder_bench
// --warm): 51.4 % with the gathered mean for every second pass, 47.1 % with
// the own mean for every one (worse on the card names and the ogg and mp3
// copies), 46.2 % at 8, 46.8 % at 10, 46.9 % at 12, 48.3 % at 16. The
// ten-minute stream: 39.3 %, 35.4 %, 35.6 % at 8.
constexpr float kOwnMeanShift = 8.0f;

// Longest utterance kept for a second pass; a longer one is decoded once.
constexpr int64_t kLongestRedecode = 30 * 16000;

// In a file, an utterance with less speech than this is most likely a word
// or two said alone (a name, a command, an answer), around which the language
// model, made from sentences, invents words: "owl" as "i will", "holiday" as
// "a holiday". Its words are read from the lattice again with each word
// costing kShortUtteranceWordCost more (a probability factor on top of the
// search's word insertion penalty). On the tuning half of bench/corpus.py
// (bench/tune.py, pooled word errors 39.8 % before): 37.3 % under 1.5 s of
// speech, 37.2 % under 2 s, 37.3 % under 2.5 s, 37.5 % for every utterance
// (sentences then lose a little: 29.2 % -> 29.5 %); factors of 1e-3, 1e-4,
// 1e-5 and 1e-6 for every utterance: 38.3, 38.0, 37.5 and 37.5 %. An
// utterance keeps the search's words when the stricter price would leave it
// none (the same errors on that half; a misheard word is still a word heard,
// and a host shown nothing cannot tell it was spoken). Single
// words 96.2 % -> 81.5 %, two-word names 56.6 % -> 48.1 %, no kind worse.
// The same factor in the search itself (-wip) did about as well on short
// utterances, but a second search would take most of a second to load.
// With today's file weights (33.7 %): the factors 1e-4 and 1e-6, 34.1 and
// 33.7 %; the lattice read with the language model weighed 1.0, 1.25 or
// 1.75 times the first pass's (in place of -bestpathlw over -lw, 1.5), 35.0,
// 34.1 and 33.9 %. Also left: words the lattice gives a low posterior
// dropped (at every threshold and acoustic scale tried, more errors: at best
// 34.2 %; the unsure words are as often right as wrong), and an utterance of
// two or three unsure words cut to its surest one, 32.5 %, but the card names
// 14.3 % -> 19.0 %: real words lost, while a word misheard as two stays
// misheard.
constexpr int64_t kShortUtterance = 2 * 16000;
constexpr double kShortUtteranceWordCost = 1e-5;

// In a file, each utterance's model, stretched to its spread, is moved to its
// voice by a shift and a scale of each coefficient fitted to its frames
// (voice_fit.h), drawn towards no change by a prior worth these many frames.
// On the tuning half of bench/corpus.py (bench/tune.py, pooled word errors
// 33.7 % without): a full affine map of each stream's means, priors of 30,
// 100, 300 and 1000 frames, 33.1, 32.8, 33.1 and 33.2 % (the card names
// 14.3 % -> 19.8 % at 100, the LibriVox clips 40.4 % -> 42.6 %); a shift
// alone, 30, 100 and 300 frames, 32.6, 32.8 and 33.2 %; a shift and a scale
// with one prior, 100, 300 and 600 frames, 32.4, 32.4 and 33.0 % (at 100 the
// card names 16.8 %); with 300 for the scale and 10, 30 or 100 for the shift,
// 32.1, 32.0 and 32.2 %, no kind worse by more than 0.7 points at 30 (the
// formant synthesiser 51.7 % -> 45.5 %, the noisy copies 2 to 5 points
// better). A second pass of EM changed nothing pooled, and the card names lost
// 3 points.
constexpr FitPrior kVoiceFitPrior{.shiftFrames = 30, .scaleFrames = 300};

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

// The name of the engine's only search, right after it was made. (The
// engine's ps_get_search leaves an iterator unfreed each time it finds one.)
std::string onlySearch(ps_decoder_t* decoder) {
  std::string name;
  if (ps_search_iter_t* searches = ps_search_iter(decoder)) {
    if (const char* first = ps_search_iter_val(searches)) name = first;
    ps_search_iter_free(searches);
  }
  return name;
}

bool isFiller(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// The engine's acoustic and path scores are its log-probabilities shifted
// right by this many bits; its language model's are not.
constexpr int kScoreShift = 10;

// An utterance's words and the frames from the first one's start to the
// last one's end (-1 when there are no words).
struct Words {
  std::string text;
  int first = -1;
  int last = -1;
};

// The words of the best path through the utterance's lattice when every real
// word costs `penalty` more than the search charged for it (in the engine's
// log units, negative). The path is found as the engine's own last pass finds
// it: trigrams from each link's best predecessor, fillers passed through
// without language score; with no penalty it gives the engine's words. Frames
// are the lattice's, from the utterance's start. None when the decoder has no
// lattice.
std::optional<Words> bestPathWithPenalty(ps_decoder_t* decoder, ngram_model_t* lm, float lmWeight,
                                         int32_t penalty) {
  ps_lattice_t* lattice = ps_get_lattice(decoder);
  if (lattice == nullptr || lm == nullptr) return std::nullopt;
  // The best path into each link reached, with the language model's
  // context there: the last real word before the link's target (the start
  // counts as <s>) and the one before that (none: -1).
  struct Path {
    int64_t score;
    ps_latlink_t* previous;
    int32_t lastWord;
    int32_t wordBefore;
  };
  std::unordered_map<ps_latlink_t*, Path> best;
  std::vector<ps_latlink_t*> endings;  // the links into the end, in the order reached
  const auto exitsOf = [](ps_latnode_t* node) {
    std::vector<ps_latlink_t*> links;
    for (ps_latlink_iter_t* it = ps_latnode_exits(node); it != nullptr; it = ps_latlink_iter_next(it)) {
      links.push_back(ps_latlink_iter_link(it));
    }
    return links;
  };
  const auto target = [](ps_latlink_t* link) {
    ps_latnode_t* from = nullptr;
    return ps_latlink_nodes(link, &from);
  };
  const auto acoustic = [&](ps_latlink_t* link) {
    int32 score = 0;
    ps_latlink_prob(lattice, link, &score);
    return static_cast<int64_t>(score >> kScoreShift);
  };
  ps_latlink_t* first = ps_lattice_traverse_edges(lattice, nullptr, nullptr);
  if (first == nullptr) return std::nullopt;
  ps_latnode_t* start = nullptr;
  ps_latlink_nodes(first, &start);
  // The end is the one node left without exits.
  const auto isEnd = [](ps_latnode_t* node) {
    ps_latlink_iter_t* exits = ps_latnode_exits(node);
    if (exits == nullptr) return true;
    ps_latlink_iter_free(exits);
    return false;
  };
  const auto word = [&](ps_latnode_t* node) { return ngram_wid(lm, ps_latnode_baseword(lattice, node)); };
  // Fillers (silence, noises) have no language score and are no context; the
  // end always has one, as </s> or as the word the search ended in.
  const auto filler = [&](ps_latnode_t* node) { return !isEnd(node) && isFiller(ps_latnode_baseword(lattice, node)); };
  const auto real = [&](ps_latnode_t* node) { return !isFiller(ps_latnode_baseword(lattice, node)); };
  // Reaches `link` from a path of `score` with the context `lastWord` and
  // `wordBefore` at the link's source.
  const auto reach = [&](ps_latlink_t* link, int64_t score, ps_latlink_t* previous, int32_t lastWord,
                         int32_t wordBefore) {
    ps_latnode_t* to = target(link);
    score += acoustic(link);
    if (!filler(to)) {
      const int32_t heard = word(to);
      int32 used = 0;
      const int32 language = wordBefore < 0 ? ngram_bg_score(lm, heard, lastWord, &used)
                                            : ngram_tg_score(lm, heard, lastWord, wordBefore, &used);
      score += static_cast<int64_t>(static_cast<float>(language >> kScoreShift) * lmWeight);
      if (real(to)) score += penalty;
      wordBefore = lastWord;
      lastWord = heard;
    }
    const auto there = best.find(link);
    if (there == best.end() && isEnd(to)) endings.push_back(link);
    if (there == best.end() || score > there->second.score) best[link] = Path{score, previous, lastWord, wordBefore};
  };
  for (ps_latlink_t* link : exitsOf(start)) reach(link, 0, nullptr, ngram_wid(lm, "<s>"), -1);
  for (ps_latlink_t* link = first; link != nullptr; link = ps_lattice_traverse_next(lattice, nullptr)) {
    const auto here = best.find(link);
    if (here == best.end()) continue;
    const Path path = here->second;
    for (ps_latlink_t* next : exitsOf(target(link))) reach(next, path.score, link, path.lastWord, path.wordBefore);
  }
  if (endings.empty()) return std::nullopt;
  ps_latlink_t* winner = endings.front();
  for (ps_latlink_t* link : endings) {
    if (best[link].score > best[winner].score) winner = link;
  }
  std::vector<ps_latlink_t*> path;
  for (ps_latlink_t* link = winner; link != nullptr; link = best[link].previous) path.push_back(link);
  std::reverse(path.begin(), path.end());
  // A link spans the word it leaves; the last node's word spans itself.
  Words words;
  for (size_t i = 0; i < path.size(); ++i) {
    ps_latnode_t* from = nullptr;
    ps_latnode_t* to = ps_latlink_nodes(path[i], &from);
    const char* text = ps_latnode_baseword(lattice, to);
    if (isFiller(text)) continue;
    int16 wordStart = 0, firstEnd = 0, wordEnd = 0;
    if (i + 1 < path.size()) {
      wordEnd = static_cast<int16>(ps_latlink_times(path[i + 1], &wordStart));
    } else {
      wordStart = static_cast<int16>(ps_latnode_times(to, &firstEnd, &wordEnd));
    }
    if (words.first < 0) words.first = wordStart;
    words.last = wordEnd;
    if (!words.text.empty()) words.text += ' ';
    words.text += text;
  }
  return words;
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

const DecoderSettings& fileSearchSettings() {
  // A file has no listener waiting for each final: the engine's own, more
  // thorough search, with the departures below. Each was chosen on the tuning
  // half of bench/corpus.py's recordings (bench/tune.py: file mode, one
  // decoder per recording, word errors pooled) and kept only where no kind of
  // the held-out half got worse by more than a point. The figures are those
  // of their day: the decoder and the corpus have grown since.
  //
  // -fwdflat yes -bestpath yes: the second and third passes, 46.0 % -> 44.1 %.
  // -maxhmmpf 8000: a cap on the active models per frame twice the live one.
  //   The engine's 30000, no cap at all, gave 42.5 % against 43.0 % with the
  //   live cap (48 % against 53 % on the 8 kHz voice) for 60 % more CPU; with
  //   the weights below, 8000 gives the same words (33.8 % -> 33.7 %; on the
  //   held-out half 1921 -> 1924 errors, no kind worse by more than 0.7) for
  //   a fifth less CPU (12000: 33.7 %, a ninth less).
  // -vad_threshold 2.0 (the engine's default) in the engine's front end, in
  //   place of the live 3.0 chosen against noise bursts between a caller's
  //   sentences: the engine hears the weaker sounds of an utterance, while
  //   the utterances themselves are those the detectors hear at 3.0
  //   (makeDetector), and what the front end takes for speech in a pause (at
  //   2.0, faint noise) is kept from the search. With -wip 0.4, 35.2 % ->
  //   35.0 %, on the held-out half 41.0 % -> 40.3 % (1972 -> 1937 errors).
  //   With a pause the front end took for speech searched as an utterance,
  //   then dropped, 34.8 % and 40.2 %, but a file of little else took
  //   several times as long.
  // -lw 6 -fwdflatlw 8 -bestpathlw 9 (the engine's 6.5, 8.5 and 9.5) with
  //   -wip 0.3 (the engine's 0.65): the language model weighs a little less
  //   against the sounds, and a word inserted costs more. 35.2 % -> 33.8 %
  //   (the synthetic US voice 55.9 % -> 51.2 %, LibriVox 43.0 % -> 40.3 %,
  //   no kind worse by more than 0.5), on the held-out half 40.5 % -> 40.0 %
  //   (1945 -> 1921 errors, no kind worse by more than 0.7), for 5 % more
  //   CPU. The same weights with -wip 0.4, 34.2 %, with 0.2, 33.9 %; 5.5, 7.5
  //   and 8.5, 34.0 %; 6, 8 and 8.5, 33.9 %; the first pass's left at 6.5,
  //   34.4 %.
  //
  // Tried and left at the engine's values:
  // - Language weights of 8, 10 and 11, 45.6 % against 42.0 %; a word
  //   insertion penalty of 0.2 on its own, 41.9 %, fewer extra words after a
  //   single word but worse on the card names.
  // - -topn 8, each senone scored from 8 of its codebook's Gaussians instead
  //   of 4, 39.9 % -> 39.0 % (16: 39.1 %), but decoding takes 15 % more CPU,
  //   and a file would then take longer than with the stock decoder.
  // - -pl_window 0, 40.1 % against 39.9 %; -vad_postspeech 50 in files,
  //   39.9 %, the card names 14.3 % -> 16.5 %; -fillprob 1e-3, no better;
  //   -silprob 0.05, 33.7 % against 33.8 %, the rms voice a point worse.
  // - The filter bank warped for another vocal tract length (-warp_type
  //   inverse_linear), the same for every file: 39.9 % -> 39.5 % at 0.90 (the
  //   card names 14.3 % -> 20.5 %), 42.0 % at 1.10. With the weights above,
  //   33.7 % -> 34.4 % at 0.90, 33.7 % at 0.95, 34.6 % at 1.05 and 36.5 % at
  //   1.10. Had each kind of speech its best of these five (no file can
  //   know which that is), 32.7 %: too little for a warp chosen per file to
  //   pay for the passes that would choose it.
  // - The level of the sound. The engine's noise removal counts power above
  //   its noise estimate from a floor of a fixed size, so the same speech at
  //   another level is heard a little differently. Every sample of a file
  //   scaled by 0.25 (12 dB quieter) before the noise reducer and the
  //   detectors: 33.7 % -> 32.5 % (bench/compare.py: 52 fewer errors, 95 % of
  //   redraws of the speech 14 to 92 fewer; 0.5, 0.3, 0.2 and 0.1: 33.8,
  //   33.1, 32.8 and 34.2 %), but on the held-out half 40.0 % -> 40.4 % (awb
  //   and the long mix 1.9 and 1.5 points worse, the copies 20 dB quieter
  //   8.7). Each recording scaled so that its 95th percentile of 32 ms frame
  //   power is -27 dBFS, 33.0 % (-22 dBFS: 33.2 %); on the held-out half,
  //   42.2 % -> 42.0 % without the mix, its 8 kHz voice 1.7 points worse and
  //   its opus copies 5.3. What the tuning half gained belonged to its
  //   voices.
  // - -dither yes, 33.7 %; -remove_dc yes, 33.9 %; -bestpathlw 10, 33.8 %;
  //   the last-phone beams wider (-lpbeam 1e-50 -lponlybeam 1e-40, the
  //   engine's 1e-40 and 7e-29), 33.9 %; -topn 8 with a cap of 12000, 33.7 %.
  // - Each utterance's own mean leaning towards the model's, as if that had
  //   been heard for 50 frames before it (the spectral shape only, not in
  //   narrow-band files): 39.9 % -> 38.9 %, the animal names 107.4 % ->
  //   91.5 %; left, as on the held-out half it made the male voices worse
  //   (awb 30.5 % -> 32.5 %, ked 31.5 % -> 32.9 %, 50.2 % -> 51.5 % at 8 kHz)
  //   and ogg and opus copies drift from their wav, though it helped there
  //   too (pooled 46.7 % -> 46.0 %).
  // - The front end at 2.0 deciding where utterances start and end as well,
  //   34.7 %, but finals began in a long pause with words nobody said, and
  //   two sentences a short pause apart came out as one. The detectors at
  //   2.5 too, 34.6 %, but the held-out half's single words 95.0 % -> 98.3 %;
  //   at 2.0, 34.3 %, the single words 100.3 %. The engine's utterance begun
  //   0.15 or 0.3 s before the detectors' lead, so that the front end may
  //   hear a weak onset they miss, 35.1 %. Its own noise removal off
  //   (-remove_noise no), 34.2 % against 33.8 % with the detectors at 2.0.
  // - Wider first-pass beams with a cap on the active models: -pbeam 1e-60
  //   -wbeam 1e-40 (the engine's 1e-48 and 7e-29) with -maxhmmpf 6000, 35.2 %
  //   -> 34.6 % with the live threshold, 34.8 % -> 34.4 % with the one here,
  //   for less CPU, but on the held-out half 41.0 % -> 41.1 % and 40.2 % ->
  //   40.4 % (awb and ked a point worse); with -beam 1e-60 too, 34.3 % and
  //   33.7 %, and the opus copy of a LibriVox clip turns from "made the
  //   amiable himself", as its wav, into "made a real blow himself".
  // - The second pass's beams wider (-fwdflatbeam 1e-80 -fwdflatwbeam 1e-40,
  //   the engine's 1e-64 and 7e-29), 33.8 % -> 34.9 %; narrower (1e-50,
  //   1e-20), 36.4 %; its word windows wider (-fwdflatefwid 8 -fwdflatsfwin
  //   40, the engine's 4 and 25), 34.2 %.
  // Pink noise at 5 dB SNR defeats this model whatever the settings (97 %,
  // the stock decoder 99 %): the words in it are lost, not mistaken.
  static const DecoderSettings settings = {
      {"-fwdflat", "yes"},
      {"-bestpath", "yes"},
      {"-maxhmmpf", "8000"},
      {"-vad_threshold", "2.0"},
      {"-wip", "0.3"},
      {"-lw", "6"},
      {"-fwdflatlw", "8"},
      {"-bestpathlw", "9"},
  };
  return settings;
}

namespace {

// Sets `name` in `config` to `value`, read as the type the engine declares
// for it; returns the value it had, in the same form.
std::optional<std::string> setArgument(cmd_ln_t* config, const std::string& name, const std::string& value) {
  for (const arg_t* arg = ps_args(); arg->name != nullptr; ++arg) {
    if (name != arg->name) continue;
    switch (arg->type & ~1) {  // the low bit marks a required argument
      case ARG_INTEGER: {
        const long was = cmd_ln_int_r(config, arg->name);
        cmd_ln_set_int_r(config, arg->name, std::stol(value));
        return std::to_string(was);
      }
      case ARG_FLOATING: {
        const double was = cmd_ln_float_r(config, arg->name);
        cmd_ln_set_float_r(config, arg->name, std::stod(value));
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", was);
        return std::string(text);
      }
      case ARG_BOOLEAN: {
        const bool was = cmd_ln_boolean_r(config, arg->name);
        cmd_ln_set_boolean_r(config, arg->name, value == "yes" || value == "true" || value == "1");
        return std::string(was ? "yes" : "no");
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The engine's name for a search made after load, for the other purpose.
constexpr const char* kOtherSearch = "other";
// The front end's threshold between speech and silence.
constexpr const char* kThreshold = "-vad_threshold";

Result<std::unique_ptr<PocketSphinxDecoder>> PocketSphinxDecoder::load(const ModelPaths& paths, Purpose purpose,
                                                                      const DecoderSettings& settings,
                                                                      const DecoderSettings& fileSearch) {
  silenceLibrary();
  // The language model's words alone, when the cache has them: the same
  // search, loaded faster.
  const auto cache = userCacheFolder();
  const std::optional<std::string> lexicons = cache ? std::optional(*cache + "/lexicons") : std::nullopt;
  const auto lexicon = lexicons ? findLexicon(*lexicons, paths) : std::nullopt;
  std::vector<std::string> words = {"-hmm", paths.acousticModel, "-lm", paths.languageModel,
                                    "-dict", lexicon.value_or(paths.dictionary), "-logfn", "/dev/null"};
  for (const auto& [name, value] : settings) {
    words.push_back(name);
    words.push_back(value);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("listen"));
  for (auto& w : words) argv.push_back(w.data());
  // Each decoder's start sets the engine's log file, a setting of the whole
  // process, closing the one before (which a decoder starting at the same
  // time may be writing its settings to): decoders start one at a time.
  static std::mutex starting;
  std::lock_guard<std::mutex> oneAtATime(starting);
  Config config(cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE));
  if (!config) return Error{"The speech model's settings were refused."};
  // A file's search is made at once; the live values it replaced make a live
  // search, should one be asked for.
  DecoderSettings otherSearch = fileSearch;
  std::optional<std::string> detectorThreshold;
  if (purpose == Purpose::kFile) {
    otherSearch.clear();
    for (const auto& [name, value] : fileSearch) {
      auto was = setArgument(config.get(), name, value);
      if (!was) return Error{"The speech model's settings were refused."};
      otherSearch.emplace_back(name, *was);
      if (name == kThreshold) detectorThreshold = *was;
    }
  }
  Decoder decoder(ps_init(config.get()));
  if (!decoder && lexicon) {
    // The lexicon went since it was found (another listener's cache keeps
    // fewer): the whole dictionary hears the same.
    cmd_ln_set_str_r(config.get(), "-dict", paths.dictionary.c_str());
    decoder.reset(ps_init(config.get()));
  }
  if (!decoder) return Error{"The speech model in " + paths.acousticModel + " couldn't be loaded."};
  if (lexicons && !lexicon) {
    // The words the search can hear: those of the language model, by the
    // same test the search makes.
    if (ngram_model_t* model = ps_get_lm(decoder.get(), onlySearch(decoder.get()).c_str())) {
      writeLexicon(*lexicons, paths, [model](const std::string& word) {
        return ngram_model_set_known_wid(model, ngram_wid(model, word.c_str())) != 0;
      });
    }
  }
  if (ps_start_stream(decoder.get()) < 0 || ps_start_utt(decoder.get()) < 0) {
    return Error{"The speech decoder couldn't start."};
  }
  auto loaded = std::unique_ptr<PocketSphinxDecoder>(
      new PocketSphinxDecoder(std::move(decoder), std::move(config), purpose, std::move(otherSearch)));
  loaded->detectorThreshold_ = std::move(detectorThreshold);
  return loaded;
}

void PocketSphinxDecoder::DecoderFree::operator()(ps_decoder_s* decoder) const noexcept { ps_free(decoder); }
void PocketSphinxDecoder::ConfigFree::operator()(cmd_ln_s* config) const noexcept { cmd_ln_free_r(config); }

PocketSphinxDecoder::PocketSphinxDecoder(Decoder decoder, Config config, Purpose purpose,
                                         DecoderSettings otherSearch)
    : config_(std::move(config)),
      decoder_(std::move(decoder)),
      loadedFor_(purpose),
      otherSearch_(std::move(otherSearch)) {
  cmd_ln_t* settings = config_.get();
  const int rate = static_cast<int>(cmd_ln_float32_r(settings, "-samprate"));
  const int frameRate = static_cast<int>(cmd_ln_int32_r(settings, "-frate"));
  if (rate > 0 && frameRate > 0) frameShift_ = rate / frameRate;
  startSpeech_ = static_cast<int>(cmd_ln_int32_r(settings, "-vad_startspeech"));
  speechLead_ = startSpeech_ + static_cast<int>(cmd_ln_int32_r(settings, "-vad_prespeech"));
  cmn_t* cmn = ps_get_feat(decoder_.get())->cmn_struct;
  initialMean_.resize(static_cast<size_t>(cmn->veclen));
  cmn_live_get(cmn, initialMean_.data());
  goodMean_ = initialMean_;
  firstSearch_ = onlySearch(decoder_.get());
  currentSearch_ = firstSearch_;
  ownMeans_ = makeDetector();
}

void PocketSphinxDecoder::restart() {
  if (state_ != State::kFinished) ps_end_utt(decoder_.get());
  if (ps_set_search(decoder_.get(), firstSearch_.c_str()) == 0) currentSearch_ = firstSearch_;
  segmenter_.reset();
  reducer_.reset();
  ownMeans_ = makeDetector();
  ahead_.clear();
  opening_.clear();
  ledIn_ = false;
  // The model as adapted before the first sample, not to the last utterance.
  if (!scale_.empty() || fitted_) transformModel(narrowBand_, {});
  spreadAdaptedFor_ = -1;
  startStream(0);
  ps_start_utt(decoder_.get());
  cmn_live_set(ps_get_feat(decoder_.get())->cmn_struct, initialMean_.data());
  state_ = State::kListening;
  samples_ = speechStart_ = speechOnset_ = lastUtteranceEnd_ = lastPartialCheck_ = 0;
  lastPartial_.clear();
  goodMean_ = initialMean_;
  heardWords_ = false;
  noisyPause_ = false;
  meanSpeech_ = 0;
  kept_.clear();
  keptStart_ = 0;
}

PocketSphinxDecoder::~PocketSphinxDecoder() = default;

std::unique_ptr<SpeechSegmenter> PocketSphinxDecoder::makeDetector() const {
  // The configuration is the decoder's own, and holds its settings again as
  // the detector is made.
  const std::optional<std::string> was =
      detectorThreshold_ ? setArgument(config_.get(), kThreshold, *detectorThreshold_) : std::nullopt;
  auto made = SpeechSegmenter::make(config_.get(), kPiece);
  if (was) setArgument(config_.get(), kThreshold, *was);
  if (!made.ok()) return nullptr;
  return std::move(made.value());
}

void PocketSphinxDecoder::setPurpose(Purpose purpose) {
  if (samples_ != 0) return;
  if (purpose == Purpose::kFile) {
    auto segmenter = makeDetector();
    if (segmenter == nullptr) return;
    segmenter_ = std::move(segmenter);
    ownMeans_.reset();  // a file's utterances start from their own means
    reducer_ = std::make_unique<NoiseReducer>();
    if (!reducer_->ready()) reducer_.reset();
    // The model is moved to each utterance's voice where its front end is
    // the one the transforms know.
    if (gaussians_ == nullptr && !modelTransform(config_.get(), false).empty()) {
      gaussians_ = ModelGaussians::read(cmd_ln_str_r(config_.get(), "-hmm"));
    }
  } else {
    segmenter_.reset();
    reducer_.reset();
    if (ownMeans_ == nullptr) ownMeans_ = makeDetector();
  }
  const char* search = firstSearch_.c_str();
  if (purpose != loadedFor_ && !otherSearch_.empty()) {
    if (ps_get_lm(decoder_.get(), kOtherSearch) == nullptr) {
      // A second search over the same language model, made with the other
      // purpose's settings, which the configuration holds only while it is
      // made.
      DecoderSettings previous;
      for (const auto& [name, value] : otherSearch_) {
        if (auto was = setArgument(config_.get(), name, value)) previous.emplace_back(name, *was);
      }
      ps_set_lm(decoder_.get(), kOtherSearch, ps_get_lm(decoder_.get(), firstSearch_.c_str()));
      for (const auto& [name, value] : previous) setArgument(config_.get(), name, value);
    }
    if (ps_get_lm(decoder_.get(), kOtherSearch) != nullptr) search = kOtherSearch;
  }
  if (search == currentSearch_) return;
  // A search changes between utterances only; nothing was fed yet.
  ps_end_utt(decoder_.get());
  if (ps_set_search(decoder_.get(), search) == 0) currentSearch_ = search;
  ps_start_utt(decoder_.get());
}

bool PocketSphinxDecoder::adaptToNarrowBand() {
  if (narrowBand_) return true;
  if (samples_ != 0) return false;
  narrowBand_ = transformModel(true, {});
  return narrowBand_;
}

bool PocketSphinxDecoder::transformModel(bool narrowBand, std::vector<double> scale) {
  if (!applyTransform(modelTransform(config_.get(), narrowBand, scale))) return false;
  scale_ = std::move(scale);
  fitted_ = false;
  return true;
}

bool PocketSphinxDecoder::applyTransform(const std::string& transform) {
  if (transform.empty()) return false;
  // The engine reads a transform from a file only: this one is made in memory.
  const int file = memfd_create("listen-model-transform", MFD_CLOEXEC);
  if (file < 0) return false;
  bool written = true;
  for (size_t done = 0; written && done < transform.size();) {
    const ssize_t wrote = write(file, transform.data() + done, transform.size() - done);
    written = wrote > 0;
    if (written) done += static_cast<size_t>(wrote);
  }
  ps_mllr_t* mllr = written ? ps_mllr_read(("/proc/self/fd/" + std::to_string(file)).c_str()) : nullptr;
  close(file);
  // The decoder owns the transform from here, and keeps it across
  // utterances; it moves the model from the means and variances as loaded.
  return mllr != nullptr && ps_update_mllr(decoder_.get(), mllr) != nullptr;
}

void PocketSphinxDecoder::adaptToSpread(const SpeechSegmenter::Spread& spread) {
  if (spread.start == spreadAdaptedFor_) return;
  spreadAdaptedFor_ = spread.start;
  // An ordinary voice (no scale) keeps the model as loaded, not read again.
  std::vector<double> scale = spreadScale(spread.values, spread.frames, narrowBand_);
  if (gaussians_ != nullptr) {
    const std::vector<double> variances = stretchedVariances(scale);
    const auto fitted = gaussians_->fit(modelMap(narrowBand_, scale), variances, spread.cepstra, kVoiceFitPrior);
    if (fitted && applyTransform(modelTransform(config_.get(), *fitted, variances))) {
      scale_ = std::move(scale);
      fitted_ = true;
      return;
    }
  }
  if (scale == scale_ && !fitted_) return;
  transformModel(narrowBand_, std::move(scale));
}

void PocketSphinxDecoder::process(std::span<const int16_t> samples, const Publish& publish) {
  if (state_ == State::kFinished) return;
  if (segmenter_ == nullptr) {
    decode(samples, publish);
    return;
  }
  if (reducer_ != nullptr) {
    reduced_.clear();
    reducer_->process(samples, reduced_);
    samples = reduced_;
  }
  lookAhead(samples, false);
  decodeSettled(publish, false);
}

void PocketSphinxDecoder::feedLead() {
  ledIn_ = true;
  const auto shift = static_cast<size_t>(frameShift_);
  // The opening's first second only: past it, opening_ holds what the last
  // buffer brought, as much as the buffers' sizes make it.
  const size_t frames = std::min(opening_.size(), kOpening) / shift;
  if (frames == 0) return;
  std::vector<double> energy(frames, 0.0);  // of each frame's step of samples
  for (size_t i = 0; i < frames * shift; ++i) energy[i / shift] += static_cast<double>(opening_[i]) * opening_[i];
  const double loudest = *std::max_element(energy.begin(), energy.end());
  if (energy[0] < loudest * std::pow(10.0, -kLoudStart / 10)) return;  // it starts before its speech
  const size_t lead = std::min(kLead / shift, frames);
  size_t quietest = 0;
  double least = -1;
  for (size_t at = 0; at + lead <= frames; ++at) {
    const double sum = std::accumulate(energy.begin() + static_cast<std::ptrdiff_t>(at),
                                       energy.begin() + static_cast<std::ptrdiff_t>(at + lead), 0.0);
    if (least < 0 || sum < least) least = sum, quietest = at;
  }
  const std::span<const int16_t> samples = std::span<const int16_t>(opening_).subspan(quietest * shift, lead * shift);
  segmenter_->lead(samples);
  ps_process_raw(decoder_.get(), samples.data(), samples.size(), FALSE, FALSE);
  streamOrigin_ = -static_cast<int64_t>(samples.size());  // the file's first sample is after it
}

void PocketSphinxDecoder::lookAhead(std::span<const int16_t> samples, bool last) {
  std::vector<int16_t> opening;
  if (!ledIn_) {
    opening_.insert(opening_.end(), samples.begin(), samples.end());
    if (opening_.size() < kOpening && !last) return;
    feedLead();
    opening.swap(opening_);
    samples = opening;
  }
  ahead_.insert(ahead_.end(), samples.begin(), samples.end());
  segmenter_->process(samples);
}

void PocketSphinxDecoder::decodeSettled(const Publish& publish, bool all) {
  const int64_t until = all ? samples_ + static_cast<int64_t>(ahead_.size()) : segmenter_->settled();
  const int64_t from = samples_;
  while (samples_ < until) {
    int64_t length = std::min(until - samples_, int64_t{kPiece} - samples_ % int64_t{kPiece});
    if (state_ == State::kListening) {
      // The next utterance's first frames begin at its detector's lead
      // before it was sure: the engine's utterance starts there without what
      // its front end took for speech in the pause.
      const auto next = segmenter_->leadAfter(samples_);
      const int64_t lead = next ? std::max(lastUtteranceEnd_, *next) : -1;
      if (lead == samples_ && noisyPause_) {
        dropPause();
      } else if (lead > samples_) {
        length = std::min(length, lead - samples_);
      }
      // Before the detector can hear the next utterance begin: its frames are
      // normalised with its own mean.
      if (const auto mean = segmenter_->meanAfter(samples_)) {
        cmn_live_set(ps_get_feat(decoder_.get())->cmn_struct, mean->data());
      }
      if (const auto spread = segmenter_->spreadAfter(samples_)) adaptToSpread(*spread);
    }
    decode(std::span<const int16_t>(ahead_).subspan(static_cast<size_t>(samples_ - from), static_cast<size_t>(length)),
           publish);
  }
  ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(samples_ - from));
  segmenter_->forget(samples_);
}

void PocketSphinxDecoder::decode(std::span<const int16_t> samples, const Publish& publish) {
  while (!samples.empty()) {
    // Pieces end on multiples of kPiece on the timeline of all samples fed,
    // and the detector is read only there: the same audio gives the same
    // words however it was cut into buffers (a live capture's buffers follow
    // the machine's load).
    const auto toBoundary = static_cast<size_t>(int64_t{kPiece} - samples_ % int64_t{kPiece});
    const auto piece = samples.first(std::min(samples.size(), toBoundary));
    samples = samples.subspan(piece.size());
    ps_process_raw(decoder_.get(), piece.data(), piece.size(), FALSE, FALSE);
    if (segmenter_ == nullptr) {
      keep(piece);
      if (ownMeans_ != nullptr) ownMeans_->process(piece);
    }
    samples_ += static_cast<int64_t>(piece.size());
    if (samples_ % int64_t{kPiece} != 0) continue;
    // A file's utterances are those its look-ahead heard; the engine's front
    // end may take more of the quiet for speech, within and between them.
    const bool engineInSpeech = ps_get_in_speech(decoder_.get()) != 0;
    const bool inSpeech = segmenter_ != nullptr ? segmenter_->inSpeechAt(samples_) : engineInSpeech;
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
      noisyPause_ = false;
    } else if (state_ == State::kListening && segmenter_ != nullptr && !leadWithin(kPiece) &&
               (noisyPause_ || engineInSpeech)) {
      // The engine's front end took some of a file's pause for speech: what
      // it heard is dropped, and from here on its detector starts over every
      // piece, too soon to hear speech again (a pause searched as one
      // utterance took all of a file's time when the file had little else).
      if (engineInSpeech) dropPause();
      noisyPause_ = true;
      forgetPause();
    } else if (state_ == State::kInSpeech && partials_ &&
               samples_ - lastPartialCheck_ >= partialInterval_) {
      publishPartial(publish);
    }
  }
}

bool PocketSphinxDecoder::leadWithin(int64_t samples) const {
  const auto next = segmenter_->leadAfter(samples_);
  return next && *next < samples_ + samples;
}

void PocketSphinxDecoder::dropPause() {
  ps_end_utt(decoder_.get());
  ps_start_utt(decoder_.get());
  cmn_live_set(ps_get_feat(decoder_.get())->cmn_struct, goodMean_.data());
}

void PocketSphinxDecoder::forgetPause() {
  // Its voice detector starts over, as at the start of an utterance; the
  // search, which it handed no frame since, goes on.
  fe_start_utt(ps_get_fe(decoder_.get()));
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
  if (segmenter_ != nullptr) {
    reduced_.clear();
    if (reducer_ != nullptr) reducer_->finish(reduced_);
    lookAhead(reduced_, true);
    segmenter_->finish();
    decodeSettled(publish, true);
  }
  if (ownMeans_ != nullptr) ownMeans_->finish();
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
  // The mean of this utterance's frames alone, when the detector beside the
  // decoder heard it end here too.
  std::optional<std::vector<float>> ownMean;
  if (ownMeans_ != nullptr) {
    ownMean = ownMeans_->meanEndingAt(samples_);
    ownMeans_->forget(samples_);
  }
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
  const bool keptAll = segmenter_ == nullptr && keptStart_ <= std::max<int64_t>(0, speechStart_ - kLookBack);
  const float shift = distance(mean, goodMean_);
  if (keptAll && (meanSpeech_ < kSettledSpeech || shift > kRedecodeShift)) {
    const bool newChannel = heardWords_ && shift > kOwnMeanShift;
    redecode(ownMean && newChannel ? *ownMean : mean);
    hypothesis = ps_get_hyp(decoder_.get(), nullptr);
    cmn_live_set(cmn, mean.data());  // the second pass counted the same frames again
  }
  goodMean_ = mean;
  meanSpeech_ += samples_ - speechStart_;

  // The utterance spans its real words. The engine's path begins at the
  // utterance's first frame, which its lattice counts as frame 0.
  Words heard{hypothesis != nullptr ? hypothesis : "", -1, -1};
  int utteranceStart = -1;
  for (ps_seg_t* seg = ps_seg_iter(decoder_.get()); seg != nullptr; seg = ps_seg_next(seg)) {
    int start = 0, end = 0;
    ps_seg_frames(seg, &start, &end);
    if (utteranceStart < 0) utteranceStart = start;
    if (isFiller(ps_seg_word(seg))) continue;
    if (heard.first < 0) heard.first = start;
    heard.last = end;
  }
  if (segmenter_ != nullptr && samples_ - speechStart_ < kShortUtterance && utteranceStart >= 0) {
    cmd_ln_t* config = config_.get();
    const float weight = cmd_ln_float32_r(config, "-bestpathlw") / cmd_ln_float32_r(config, "-lw");
    const int32_t penalty = logmath_log(ps_get_logmath(decoder_.get()), kShortUtteranceWordCost) >> kScoreShift;
    if (auto rescored =
            bestPathWithPenalty(decoder_.get(), ps_get_lm(decoder_.get(), currentSearch_.c_str()), weight, penalty);
        rescored && !rescored->text.empty()) {
      heard.text = std::move(rescored->text);
      heard.first = rescored->first + utteranceStart;
      heard.last = rescored->last + utteranceStart;
    }
  }
  const int64_t firstFrame = heard.first, lastFrame = heard.last;

  // The utterance starts with its first word, or where the detector heard
  // speech begin when that is earlier (the first words were lost).
  int64_t start = firstFrame >= 0 ? std::min(streamOrigin_ + firstFrame * frameShift_, speechOnset_)
                                  : speechOnset_;
  int64_t end = lastFrame >= 0 ? streamOrigin_ + (lastFrame + 1) * frameShift_ : samples_;
  start = std::clamp<int64_t>(start, 0, samples_);
  end = std::clamp<int64_t>(end, start, samples_);

  TranscriberResult result;
  result.text = std::move(heard.text);
  result.isFinal = true;
  result.range.start = MediaTime{start, kSampleRate};
  result.range.duration = MediaTime{end - start, kSampleRate};
  if (result.text.empty()) return;
  heardWords_ = true;
  publish(std::move(result));
}

}  // namespace listener
