#include "platform/speech/whisper/decoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace listener::whisper {
namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();
// Each timestamp token is 20 ms further on: two frames of the spectrogram.
constexpr int kFramesPerTimestamp = 2;
constexpr int64_t kSamplesPerTimestamp = int64_t{kFramesPerTimestamp} * kHopLength;
constexpr double kSecondsPerTimestamp = 0.02;
// Encoder positions (20 ms each) computed after a short window's audio, so that the audio's last
// positions see some of the padding computed as the whole window's would.
constexpr int kPositionsAfterAudio = 20;

// The integers of the JSON array that follows `"key":` in `text`; none when
// the key is absent or its value is not a flat array of integers.
std::optional<std::vector<int>> integerArray(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return std::nullopt;
  size_t i = text.find_first_not_of(" \t\r\n", at + key.size() + 2);
  if (i == std::string::npos || text[i] != ':') return std::nullopt;
  i = text.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string::npos || text[i] != '[') return std::nullopt;
  std::vector<int> values;
  ++i;
  while (true) {
    i = text.find_first_not_of(" \t\r\n,", i);
    if (i == std::string::npos) return std::nullopt;
    if (text[i] == ']') return values;
    bool negative = text[i] == '-';
    if (negative) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + (text[i] - '0');
      if (value > std::numeric_limits<int>::max()) return std::nullopt;
    }
    values.push_back(static_cast<int>(negative ? -value : value));
  }
}

// log(sum(exp(x))) of a row.
double logSumExp(const float* row, int from, int to) {
  float top = kMasked;
  for (int i = from; i < to; ++i) top = std::max(top, row[i]);
  if (top == kMasked) return kMasked;
  double sum = 0;
  for (int i = from; i < to; ++i) sum += std::exp(static_cast<double>(row[i] - top));
  return top + std::log(sum);
}

// The hypothesis of `all` likeliest per token, as the reference ranks them;
// none when there is none.
template <class Hypothesis>
const Hypothesis* likeliest(const std::vector<Hypothesis>& all) {
  const Hypothesis* best = nullptr;
  double bestScore = 0;
  for (const auto& h : all) {
    const double score = h.sumLogProb / static_cast<double>(std::max<size_t>(1, h.tokens.size()));
    if (best == nullptr || score > bestScore) {
      best = &h;
      bestScore = score;
    }
  }
  return best;
}

int argmax(const float* row, int size) { return static_cast<int>(std::max_element(row, row + size) - row); }

// The `count` best tokens of a row, best first.
template <size_t N>
int topTokens(const float* row, int size, int count, std::array<int, N>& best) {
  int held = 0;
  for (int id = 0; id < size; ++id) {
    if (row[id] == kMasked) continue;
    if (held == count && row[id] <= row[best[static_cast<size_t>(held - 1)]]) continue;
    int at = held < count ? held++ : held - 1;
    while (at > 0 && row[best[static_cast<size_t>(at - 1)]] < row[id]) {
      best[static_cast<size_t>(at)] = best[static_cast<size_t>(at - 1)];
      --at;
    }
    best[static_cast<size_t>(at)] = id;
  }
  return held;
}

}  // namespace

double compressionRatio(const std::string& text) {
  if (text.empty()) return 0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK ||
      size == 0) {
    return 0;
  }
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

Result<ModelSettings> readModelSettings(const std::string& folder, const Vocabulary& vocabulary) {
  ModelSettings settings;
  const auto& specials = vocabulary.specials();
  settings.suppressedFirst = {specials.endOfText};
  if (auto blank = vocabulary.find("\xC4\xA0")) settings.suppressedFirst.push_back(*blank);  // "Ġ": a space alone
  std::ifstream in(folder + "/config.json", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    const std::string config = text.str();
    if (auto ids = integerArray(config, "suppress_ids")) settings.suppressed = *ids;
    if (auto ids = integerArray(config, "suppress_ids_begin")) settings.suppressedFirst = *ids;
  }
  // Never sampled, whatever the configuration says: the tokens that steer the
  // model rather than transcribe.
  for (int id : {specials.transcribe, specials.translate, specials.startOfTranscript, specials.startOfPrev,
                 specials.startOfLm, specials.noSpeech}) {
    settings.suppressed.push_back(id);
  }
  for (int id : settings.suppressed) {
    if (id < 0 || id >= vocabulary.size()) return Error{"The speech model's configuration names a token it lacks."};
  }
  for (int id : settings.suppressedFirst) {
    if (id < 0 || id >= vocabulary.size()) return Error{"The speech model's configuration names a token it lacks."};
  }
  return settings;
}

Decoder::Decoder(std::shared_ptr<const Model> model, DecodingOptions options)
    : model_(std::move(model)),
      options_(std::move(options)),
      specials_(model_->vocabulary->specials()),
      vocabularySize_(model_->network->dimensions().vocabulary),
      textContext_(model_->network->dimensions().textContext),
      network_(model_->network),
      mel_(model_->network->dimensions().mels),
      window_(static_cast<size_t>(model_->network->dimensions().mels) * kWindowFrames),
      prefillLogits_(2 * static_cast<size_t>(vocabularySize_)),
      suppressed_(static_cast<size_t>(vocabularySize_), false),
      suppressedFirst_(model_->settings.suppressedFirst),
      random_(0x5eed) {
  if (options_.shareProjection) network_.shareProjection();
  for (int id : model_->settings.suppressed) {
    if (id >= 0 && id < vocabularySize_) suppressed_[static_cast<size_t>(id)] = true;
  }
  suppressed_[static_cast<size_t>(specials_.noTimestamps)] = true;
  const size_t rows = static_cast<size_t>(std::max({1, options_.beamSize, options_.bestOf}));
  logits_.resize(rows * static_cast<size_t>(vocabularySize_));
}

std::vector<int> Decoder::initialTokens(std::span<const int> prompt) const {
  std::vector<int> tokens;
  if (!prompt.empty()) {
    tokens.push_back(specials_.startOfPrev);
    const size_t most = static_cast<size_t>(textContext_ / 2 - 1);
    const auto kept = prompt.last(std::min(prompt.size(), most));
    tokens.insert(tokens.end(), kept.begin(), kept.end());
  }
  tokens.push_back(specials_.startOfTranscript);
  if (specials_.english) {
    tokens.push_back(*specials_.english);
    tokens.push_back(specials_.transcribe);
  }
  return tokens;
}

void applyTimestampRules(std::span<const int> sampled, std::span<float> logits, int endOfText, int timestampBegin,
                         int maxInitial) {
  const int begin = timestampBegin;
  const int size = static_cast<int>(logits.size());
  float* row = logits.data();
  const size_t n = sampled.size();
  const bool lastWasTimestamp = n >= 1 && sampled[n - 1] >= begin;
  const bool penultimateWasTimestamp = n < 2 || sampled[n - 2] >= begin;
  if (lastWasTimestamp) {
    if (penultimateWasTimestamp) {
      std::fill(row + begin, row + size, kMasked);
    } else {
      std::fill(row, row + endOfText, kMasked);
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (sampled[i] < begin) continue;
    // A segment may open where the one before closed, but no earlier.
    const int last = lastWasTimestamp && !penultimateWasTimestamp ? sampled[i] : sampled[i] + 1;
    std::fill(row + begin, row + std::min(last, size), kMasked);
    break;
  }
  if (n == 0) {
    // The model otherwise tends to skip the first words.
    std::fill(row, row + begin, kMasked);
    if (begin + maxInitial + 1 < size) std::fill(row + begin + maxInitial + 1, row + size, kMasked);
  }
  const double timestamps = logSumExp(row, begin, size);
  const float text = *std::max_element(row, row + begin);
  if (timestamps > text) std::fill(row, row + begin, kMasked);
}

WindowSegments splitAtTimestamps(std::span<const int> tokens, int timestampBegin, int windowFrames) {
  const int begin = timestampBegin;
  WindowSegments split;
  split.advance = windowFrames;
  const size_t n = tokens.size();
  const bool singleTimestampEnding = n >= 2 && tokens[n - 2] < begin && tokens[n - 1] >= begin;
  std::vector<size_t> slices;
  for (size_t i = 1; i < n; ++i) {
    if (tokens[i] >= begin && tokens[i - 1] >= begin) slices.push_back(i);
  }
  if (!slices.empty()) {
    if (singleTimestampEnding) slices.push_back(n);
    size_t last = 0;
    for (size_t slice : slices) {
      split.pieces.push_back({last, slice, int64_t{tokens[last] - begin} * kSamplesPerTimestamp,
                              int64_t{tokens[slice - 1] - begin} * kSamplesPerTimestamp});
      last = slice;
    }
    // The next window hears the unfinished segment again, from its start.
    if (!singleTimestampEnding) {
      const int end = (tokens[last - 1] - begin) * kFramesPerTimestamp;
      if (end > 0) split.advance = std::min(end, windowFrames);
    }
    return split;
  }
  int64_t duration = int64_t{windowFrames} * kHopLength;
  for (size_t i = n; i-- > 0;) {
    if (tokens[i] < begin) continue;
    if (tokens[i] != begin) duration = int64_t{tokens[i] - begin} * kSamplesPerTimestamp;
    break;
  }
  split.pieces.push_back({0, n, 0, duration});
  return split;
}

bool Decoder::looping(std::span<const int> tokens) const {
  // Checked every 16 tokens from 48 on: a sentence or two compress far less.
  if (tokens.size() < 48 || tokens.size() % 16 != 0) return false;
  return compressionRatio(textOf(tokens)) > options_.compressionRatioThreshold;
}

std::string Decoder::textOf(std::span<const int> tokens) const {
  std::vector<int> text;
  for (int token : tokens) {
    if (token < specials_.endOfText) text.push_back(token);
  }
  return model_->vocabulary->text(text);
}

void Decoder::applyRules(std::span<const int> sampled, float* logits) const {
  for (int id = 0; id < vocabularySize_; ++id) {
    if (suppressed_[static_cast<size_t>(id)]) logits[id] = kMasked;
  }
  if (sampled.empty()) {
    for (int id : suppressedFirst_) logits[id] = kMasked;
  }
  applyTimestampRules(sampled, std::span<float>(logits, static_cast<size_t>(vocabularySize_)), specials_.endOfText,
                      specials_.timestampBegin,
                      static_cast<int>(std::lround(options_.maxInitialTimestamp / kSecondsPerTimestamp)));
}

WindowDecode Decoder::decodeOnce(float temperature, std::span<const int> prompt) {
  WindowDecode result;
  result.temperature = temperature;
  const std::vector<int> initial = initialTokens(prompt);
  const int sot = static_cast<int>(std::find(initial.begin(), initial.end(), specials_.startOfTranscript) -
                                   initial.begin());
  if (states_.empty()) states_.push_back(std::make_unique<DecoderState>(*model_->network));
  DecoderState& first = *states_[0];
  first.clear();
  const std::array<int, 2> wanted{sot, static_cast<int>(initial.size()) - 1};
  network_.decode(first, initial, std::span<const int>(wanted.data(), sot == wanted[1] ? 1 : 2),
                  prefillLogits_.data());
  const float* sotRow = prefillLogits_.data();
  const float* lastRow = sot == wanted[1] ? sotRow : sotRow + vocabularySize_;
  const double z = logSumExp(sotRow, 0, vocabularySize_);
  result.noSpeechProb = std::exp(sotRow[specials_.noSpeech] - z);
  // A window this surely without speech is dropped whatever its words.
  if (result.noSpeechProb > options_.certainNoSpeech) return result;
  std::copy(lastRow, lastRow + vocabularySize_, logits_.begin());

  const int promptLength = static_cast<int>(initial.size());
  if (temperature > 0 && options_.bestOf > 1) {
    searchSampled(temperature, promptLength, result.tokens, result.sumLogProb);
  } else if (temperature == 0 && options_.beamSize > 1) {
    searchBeam(promptLength, result.tokens, result.sumLogProb);
  } else {
    searchGreedy(temperature, promptLength, result.tokens, result.sumLogProb);
  }
  result.avgLogProb = result.sumLogProb / static_cast<double>(result.tokens.size() + 1);
  result.compressionRatio = compressionRatio(textOf(result.tokens));
  return result;
}

void Decoder::searchGreedy(float temperature, int promptLength, std::vector<int>& tokens, double& sumLogProb) {
  DecoderState& state = *states_[0];
  float* row = logits_.data();
  const int most = std::min(textContext_ / 2, textContext_ - promptLength);
  std::vector<double> weights;
  for (int i = 0; i < most && !abandoned(); ++i) {
    applyRules(tokens, row);
    int next = 0;
    if (temperature == 0) {
      next = argmax(row, vocabularySize_);
    } else {
      const float top = row[argmax(row, vocabularySize_)];
      weights.assign(static_cast<size_t>(vocabularySize_), 0.0);
      for (int id = 0; id < vocabularySize_; ++id) weights[static_cast<size_t>(id)] = std::exp((row[id] - top) / temperature);
      std::discrete_distribution<int> draw(weights.begin(), weights.end());
      next = draw(random_);
    }
    sumLogProb += row[next] - logSumExp(row, 0, vocabularySize_);
    if (next == specials_.endOfText) return;
    tokens.push_back(next);
    if (i + 1 == most || looping(tokens)) return;
    const std::array<DecoderState*, 1> states{&state};
    const std::array<int, 1> step{next};
    network_.step(states, step, row);
  }
}

void Decoder::searchSampled(float temperature, int promptLength, std::vector<int>& tokens, double& sumLogProb) {
  const int count = options_.bestOf;
  while (static_cast<int>(states_.size()) < count) states_.push_back(std::make_unique<DecoderState>(*model_->network));
  for (int i = 1; i < count; ++i) {
    states_[static_cast<size_t>(i)]->copyFrom(*states_[0]);
    std::copy(logits_.begin(), logits_.begin() + vocabularySize_, logits_.begin() + int64_t{i} * vocabularySize_);
  }
  struct Sample {
    std::vector<int> tokens;
    double sumLogProb = 0;
    bool done = false;
  };
  std::vector<Sample> samples(static_cast<size_t>(count));
  const int most = std::min(textContext_ / 2, textContext_ - promptLength);
  std::vector<double> weights(static_cast<size_t>(vocabularySize_));
  std::vector<DecoderState*> live;
  std::vector<int> next;
  std::vector<int> rowOf(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) rowOf[static_cast<size_t>(i)] = i;
  for (int step = 0; step < most && !abandoned(); ++step) {
    live.clear();
    next.clear();
    std::vector<int> liveSamples;
    for (int s = 0; s < count; ++s) {
      Sample& sample = samples[static_cast<size_t>(s)];
      if (sample.done) continue;
      float* row = logits_.data() + int64_t{rowOf[static_cast<size_t>(s)]} * vocabularySize_;
      applyRules(sample.tokens, row);
      const float top = row[argmax(row, vocabularySize_)];
      for (int id = 0; id < vocabularySize_; ++id) weights[static_cast<size_t>(id)] = std::exp((row[id] - top) / temperature);
      std::discrete_distribution<int> draw(weights.begin(), weights.end());
      const int token = draw(random_);
      sample.sumLogProb += row[token] - logSumExp(row, 0, vocabularySize_);
      if (token == specials_.endOfText || step + 1 == most) {
        if (token != specials_.endOfText) sample.tokens.push_back(token);
        sample.done = true;
        continue;
      }
      sample.tokens.push_back(token);
      if (looping(sample.tokens)) {
        sample.done = true;
        continue;
      }
      live.push_back(states_[static_cast<size_t>(s)].get());
      next.push_back(token);
      liveSamples.push_back(s);
    }
    if (live.empty()) break;
    // The rows of this step's logits follow the order of the live samples.
    network_.step(live, next, logits_.data());
    for (size_t k = 0; k < liveSamples.size(); ++k) rowOf[static_cast<size_t>(liveSamples[k])] = static_cast<int>(k);
  }
  const Sample* best = likeliest(samples);
  tokens = best->tokens;
  sumLogProb = best->sumLogProb;
}

void Decoder::searchBeam(int promptLength, std::vector<int>& tokens, double& sumLogProb) {
  const int width = options_.beamSize;
  constexpr size_t kMostCandidates = 16;
  while (static_cast<int>(states_.size()) < width) states_.push_back(std::make_unique<DecoderState>(*model_->network));
  struct Beam {
    std::vector<int> tokens;
    double sumLogProb = 0;
    int state = 0;  // its keys and values
  };
  std::vector<Beam> beams{Beam{}};
  std::vector<Beam> finished;
  const int most = std::min(textContext_ / 2, textContext_ - promptLength);
  struct Candidate {
    double score;
    int beam;
    int token;
  };
  std::vector<Candidate> candidates;
  std::array<int, kMostCandidates> best{};
  const int perBeam = std::min<int>(width + 1, static_cast<int>(kMostCandidates));
  for (int step = 0; step < most && static_cast<int>(finished.size()) < width && !abandoned(); ++step) {
    candidates.clear();
    for (size_t b = 0; b < beams.size(); ++b) {
      float* row = logits_.data() + static_cast<int64_t>(b) * vocabularySize_;
      applyRules(beams[b].tokens, row);
      const double z = logSumExp(row, 0, vocabularySize_);
      const int held = topTokens(row, vocabularySize_, perBeam, best);
      for (int k = 0; k < held; ++k) {
        const int token = best[static_cast<size_t>(k)];
        candidates.push_back({beams[b].sumLogProb + (row[token] - z), static_cast<int>(b), token});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    std::vector<Beam> next;
    for (const auto& candidate : candidates) {
      const Beam& parent = beams[static_cast<size_t>(candidate.beam)];
      if (candidate.token == specials_.endOfText) {
        if (static_cast<int>(finished.size()) < width) finished.push_back({parent.tokens, candidate.score, -1});
        continue;
      }
      Beam child{parent.tokens, candidate.score, candidate.beam};
      child.tokens.push_back(candidate.token);
      next.push_back(std::move(child));
      if (static_cast<int>(next.size()) == width) break;
    }
    if (static_cast<int>(finished.size()) >= width || next.empty() || step + 1 == most ||
        looping(next.front().tokens)) {
      for (auto& beam : next) {
        if (static_cast<int>(finished.size()) >= width) break;
        finished.push_back(std::move(beam));
      }
      break;
    }
    // Each child takes its parent's keys and values: the first child of a
    // parent takes them over, the others get copies in states no child's
    // parent holds.
    std::vector<bool> taken(states_.size(), false);
    std::vector<int> owner(next.size(), -1);
    for (size_t c = 0; c < next.size(); ++c) {
      const int parentState = beams[static_cast<size_t>(next[c].state)].state;
      if (!taken[static_cast<size_t>(parentState)]) {
        taken[static_cast<size_t>(parentState)] = true;
        owner[c] = parentState;
      }
    }
    size_t free = 0;
    for (size_t c = 0; c < next.size(); ++c) {
      if (owner[c] >= 0) continue;
      while (taken[free]) ++free;
      taken[free] = true;
      states_[free]->copyFrom(*states_[static_cast<size_t>(beams[static_cast<size_t>(next[c].state)].state)]);
      owner[c] = static_cast<int>(free);
    }
    std::vector<DecoderState*> live;
    std::vector<int> stepTokens;
    for (size_t c = 0; c < next.size(); ++c) {
      next[c].state = owner[c];
      live.push_back(states_[static_cast<size_t>(owner[c])].get());
      stepTokens.push_back(next[c].tokens.back());
    }
    network_.step(live, stepTokens, logits_.data());
    beams = std::move(next);
  }
  const Beam* chosen = likeliest(finished);
  if (chosen == nullptr) return;
  tokens = chosen->tokens;
  sumLogProb = chosen->sumLogProb;
}

WindowDecode Decoder::decodeWithFallback(std::span<const int> prompt) {
  std::vector<WindowDecode> tried;
  for (float temperature : options_.temperatures) {
    if (abandoned()) break;
    WindowDecode result = decodeOnce(temperature, prompt);
    bool fallBack = result.compressionRatio > options_.compressionRatioThreshold ||
                    result.avgLogProb < options_.logProbThreshold;
    // Silence: no temperature will make words of it.
    if (result.noSpeechProb > options_.noSpeechThreshold && result.avgLogProb < options_.logProbThreshold) {
      fallBack = false;
    }
    if (!fallBack) return result;
    tried.push_back(std::move(result));
  }
  // None was sure enough: the likeliest of those that do not repeat
  // themselves, else the likeliest.
  const WindowDecode* best = nullptr;
  for (bool repeats : {false, true}) {
    for (const auto& result : tried) {
      if (!repeats && result.compressionRatio > options_.compressionRatioThreshold) continue;
      if (best == nullptr || result.avgLogProb > best->avgLogProb) best = &result;
    }
    if (best != nullptr) break;
  }
  return best != nullptr ? *best : WindowDecode{};
}

std::vector<Segment> Decoder::transcribe(std::span<const float> samples, const std::atomic<bool>* abandoned) {
  std::vector<Segment> segments;
  if (samples.empty()) return segments;
  abandoned_ = abandoned;
  struct Forget {
    const std::atomic<bool>*& flag;
    ~Forget() { flag = nullptr; }
  } forget{abandoned_};
  const int frames = mel_.compute(samples, spectrogram_);
  const int content = frames - 1;  // the last frame only holds the padding
  const int mels = model_->network->dimensions().mels;
  const int audioContext = model_->network->dimensions().audioContext;
  int seek = 0;
  while (seek < content) {
    if (this->abandoned()) return {};
    const int size = std::min(kWindowFrames, content - seek);
    LogMel::window(spectrogram_, frames, seek, size, window_.data(), mels);
    if (options_.shortWindow > 0 && static_cast<float>(size) < options_.shortWindow * static_cast<float>(kWindowFrames)) {
      network_.encodeWithPadding(window_.data(), std::min(audioContext, (size + 1) / 2 + kPositionsAfterAudio));
    } else {
      network_.encode(window_.data(), audioContext);
    }
    const std::vector<int> prompt = options_.conditionOnPreviousText ? context_ : std::vector<int>();
    WindowDecode result = decodeWithFallback(prompt);
    if (this->abandoned()) return {};
    const bool silent =
        result.noSpeechProb > options_.noSpeechThreshold && !(result.avgLogProb > options_.logProbThreshold);
    if (silent || result.noSpeechProb > options_.certainNoSpeech) {
      seek += size;
      continue;
    }
    const int64_t offset = int64_t{seek} * kHopLength;
    const auto& tokens = result.tokens;
    const WindowSegments split = splitAtTimestamps(tokens, specials_.timestampBegin, size);
    for (const auto& piece : split.pieces) {
      Segment segment{offset + piece.start, offset + piece.end,
                      textOf(std::span<const int>(tokens).subspan(piece.from, piece.to - piece.from))};
      // Punctuation alone ("." on a pause, say) holds no words.
      const bool words = std::any_of(segment.text.begin(), segment.text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
      });
      if (!words || segment.start >= segment.end) continue;
      segments.push_back(std::move(segment));
    }
    seek += split.advance;
    if (!options_.conditionOnPreviousText || result.temperature > 0.5f) {
      context_.clear();
    } else {
      context_.insert(context_.end(), tokens.begin(), tokens.end());
    }
  }
  return segments;
}

}  // namespace listener::whisper
