#include "platform/speech/speech_segmenter.h"

#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/fe.h>

#include <algorithm>
#include <cmath>

namespace listener {
namespace {

constexpr int kRows = 64;  // frames taken from the front end at a time

// An utterance longer than this is decoded before its end is seen, from the
// mean of its first part: the samples held back stay bounded.
constexpr int64_t kLongestLookAhead = 20 * 16000;
// The frames of an utterance kept for the model to be fitted to: a little
// more than a look-ahead holds.
constexpr size_t kKeptFrames = 2100;

}  // namespace

void SpeechSegmenter::FrontEndFree::operator()(fe_s* fe) const noexcept { fe_free(fe); }

Result<std::unique_ptr<SpeechSegmenter>> SpeechSegmenter::make(cmd_ln_s* config, int piece) {
  std::unique_ptr<fe_s, FrontEndFree> fe(fe_init_auto_r(config));
  if (!fe) return Error{"The speech detector couldn't start."};
  const int64_t frames = cmd_ln_int32_r(config, "-vad_startspeech") + cmd_ln_int32_r(config, "-vad_prespeech");
  const int64_t frameRate = cmd_ln_int32_r(config, "-frate");
  const auto rate = static_cast<int64_t>(cmd_ln_float32_r(config, "-samprate"));
  const int64_t lead = frameRate > 0 ? frames * (rate / frameRate) : 0;
  return std::unique_ptr<SpeechSegmenter>(new SpeechSegmenter(std::move(fe), piece, lead));
}

SpeechSegmenter::SpeechSegmenter(std::unique_ptr<fe_s, FrontEndFree> fe, int piece, int64_t lead)
    : fe_(std::move(fe)), piece_(piece), lead_(lead) {
  width_ = fe_get_output_size(fe_.get());
  cepstra_.resize(static_cast<size_t>(kRows * width_));
  for (int row = 0; row < kRows; ++row) rows_.push_back(cepstra_.data() + row * width_);
  // As the decoder does when it starts: a stream, and an utterance in it.
  fe_start_stream(fe_.get());
  fe_start_utt(fe_.get());
}

SpeechSegmenter::~SpeechSegmenter() = default;

void SpeechSegmenter::process(std::span<const int16_t> samples) {
  // The decoder's pieces: ending on multiples of piece_ on the timeline, the
  // detector read at each end.
  while (!samples.empty()) {
    const auto toBoundary = static_cast<size_t>(piece_ - samples_ % piece_);
    const auto piece = samples.first(std::min(samples.size(), toBoundary));
    samples = samples.subspan(piece.size());
    analyse(piece);
    samples_ += static_cast<int64_t>(piece.size());
    if (samples_ % piece_ != 0) continue;
    const bool inSpeech = fe_get_vad_state(fe_.get()) != 0;
    if (!inSpeech_ && inSpeech) {
      // The frames analysed in this piece (the detector's lead) were added to
      // no utterance: none was open. They are the start of this one, whose
      // frames the front end keeps and hands back from here.
      utterances_.back().start = samples_;
    } else if (inSpeech_ && !inSpeech) {
      endUtterance();
      quietSince_ = samples_;
    }
    inSpeech_ = inSpeech;
  }
}

void SpeechSegmenter::lead(std::span<const int16_t> samples) {
  analyse(samples);
  if (!utterances_.empty()) utterances_.back().start = 0;
}

void SpeechSegmenter::Utterance::add(const float* row) {
  if (rows.size() < kKeptFrames * sum.size()) rows.insert(rows.end(), row, row + sum.size());
  for (size_t i = 0; i < sum.size(); ++i) {
    sum[i] += row[i];
    squares[i] += static_cast<double>(row[i]) * row[i];
  }
}

void SpeechSegmenter::analyse(std::span<const int16_t> piece) {
  const int16_t* at = piece.data();
  size_t left = piece.size();
  while (true) {
    int32_t frames = kRows, first = 0;
    fe_process_frames(fe_.get(), &at, &left, rows_.data(), &frames, &first);
    if (frames > 0) {
      // Frames come only in speech (the detector drops the rest), with the
      // lead it kept from before it was sure.
      if (utterances_.empty() || utterances_.back().closed) {
        utterances_.push_back(Utterance{.start = samples_ + static_cast<int64_t>(piece.size()),
                                        .sum = std::vector<double>(static_cast<size_t>(width_), 0.0),
                                        .squares = std::vector<double>(static_cast<size_t>(width_), 0.0)});
      }
      Utterance& open = utterances_.back();
      for (int32_t row = 0; row < frames; ++row) open.add(rows_[static_cast<size_t>(row)]);
      open.frames += frames;
    }
    if (left == 0 && frames < kRows) break;
  }
}

void SpeechSegmenter::endUtterance() {
  // As the decoder does at the end of speech: the front end's last partial
  // frame belongs to the utterance, then a new utterance starts.
  int32_t frames = 0;
  fe_end_utt(fe_.get(), rows_[0], &frames);
  if (!utterances_.empty() && !utterances_.back().closed) {
    Utterance& open = utterances_.back();
    if (frames > 0) {
      open.add(rows_[0]);
      open.frames += frames;
    }
    open.closed = true;
    open.end = samples_;
  }
  fe_start_utt(fe_.get());
}

void SpeechSegmenter::finish() {
  if (!utterances_.empty() && !utterances_.back().closed) {
    utterances_.back().closed = true;
    utterances_.back().end = samples_;
  }
}

int64_t SpeechSegmenter::settled() const {
  // An utterance the detector is not sure of yet may begin up to its lead
  // back, in the piece before.
  if (utterances_.empty() || utterances_.back().closed) return std::max<int64_t>(0, samples_ - lead_ - piece_);
  const Utterance& open = utterances_.back();
  if (samples_ - open.start > kLongestLookAhead) return samples_;
  // The decoder's detector turns on in the piece that ends at open.start.
  return std::max<int64_t>(0, open.start - 2 * piece_);
}

bool SpeechSegmenter::inSpeechAt(int64_t position) const {
  for (const Utterance& u : utterances_) {
    if (u.start <= position && (!u.closed || position < u.end)) return true;
  }
  return false;
}

std::optional<int64_t> SpeechSegmenter::leadAfter(int64_t position) const {
  for (const Utterance& u : utterances_) {
    if (u.start > position) return u.start - lead_;
  }
  return std::nullopt;
}

std::optional<std::vector<float>> SpeechSegmenter::meanAfter(int64_t position) const {
  for (const Utterance& u : utterances_) {
    if (u.start <= position) continue;
    if (u.frames == 0) return std::nullopt;
    return meanOf(u);
  }
  return std::nullopt;
}

std::optional<SpeechSegmenter::Spread> SpeechSegmenter::spreadAfter(int64_t position) const {
  for (const Utterance& u : utterances_) {
    if (u.start <= position) continue;
    if (u.frames == 0 || (!u.closed && samples_ - u.start <= kLongestLookAhead)) return std::nullopt;
    Spread spread{.start = u.start, .frames = u.frames, .values = std::vector<float>(u.sum.size()), .cepstra = u.rows};
    const auto frames = static_cast<double>(u.frames);
    for (size_t i = 0; i < spread.values.size(); ++i) {
      const double mean = u.sum[i] / frames;
      spread.values[i] = static_cast<float>(std::sqrt(std::max(0.0, u.squares[i] / frames - mean * mean)));
    }
    return spread;
  }
  return std::nullopt;
}

std::optional<std::vector<float>> SpeechSegmenter::meanEndingAt(int64_t position) const {
  if (utterances_.empty()) return std::nullopt;
  const Utterance& last = utterances_.back();
  if (!last.closed || last.end != position || last.frames == 0) return std::nullopt;
  return meanOf(last);
}

std::vector<float> SpeechSegmenter::meanOf(const Utterance& utterance) {
  std::vector<float> mean(utterance.sum.size());
  for (size_t i = 0; i < mean.size(); ++i) {
    mean[i] = static_cast<float>(utterance.sum[i] / static_cast<double>(utterance.frames));
  }
  return mean;
}

std::optional<int64_t> SpeechSegmenter::quietSince() const {
  if (inSpeech_) return std::nullopt;
  return quietSince_;
}

void SpeechSegmenter::forget(int64_t position) {
  while (!utterances_.empty() && utterances_.front().closed && utterances_.front().end <= position) {
    utterances_.pop_front();
  }
}

}  // namespace listener
