#include "platform/speech/live_transcription.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <system_error>
#include <utility>

namespace listener {
namespace {

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

std::string SteadyText::next(const std::string& text) {
  // What stays, then what this pass heard after it.
  std::vector<std::string> heard = wordsOf(text);
  std::vector<std::string> shown(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(fixed_));
  if (heard.size() > fixed_) shown.insert(shown.end(), heard.begin() + static_cast<std::ptrdiff_t>(fixed_), heard.end());
  size_t agreed = 0;
  while (agreed < shown.size() && agreed < shown_.size() && shown[agreed] == shown_[agreed]) ++agreed;
  fixed_ = std::max(fixed_, agreed);
  shown_ = std::move(shown);
  return joined(shown_);
}

TranscriberResult placedResult(RecognizedText words, int64_t origin, int64_t onset, int sampleRate, bool isFinal) {
  TranscriberResult result;
  result.text = std::move(words.text);
  result.isFinal = isFinal;
  const int64_t start = std::max(origin + words.start, onset);
  const int64_t end = std::max(start, origin + words.end);
  result.range.start = MediaTime{start, sampleRate};
  result.range.duration = MediaTime{end - start, sampleRate};
  return result;
}

Result<std::unique_ptr<LiveTranscription>> LiveTranscription::start(
    std::shared_ptr<const SpeechEngine> engine, std::unique_ptr<VoiceActivityDetector> detector,
    std::unique_ptr<Recognizer> finals, std::unique_ptr<Recognizer> drafts, std::shared_ptr<InputQueue> input,
    Publish publish, Settings settings) {
  auto live = std::make_unique<LiveTranscription>(std::move(engine), std::move(detector), std::move(finals),
                                                  std::move(drafts), std::move(input), std::move(publish), settings);
  try {
    live->finisher_ = std::thread(&LiveTranscription::finishUtterances, live.get());
    if (live->drafts_ != nullptr) live->drafter_ = std::thread(&LiveTranscription::draft, live.get());
    live->reader_ = std::thread(&LiveTranscription::read, live.get());
  } catch (const std::system_error&) {
    live->cancel();
    return Error{"Couldn't start the analysis: no thread could be started."};
  }
  return live;
}

LiveTranscription::LiveTranscription(std::shared_ptr<const SpeechEngine> engine,
                                     std::unique_ptr<VoiceActivityDetector> detector,
                                     std::unique_ptr<Recognizer> finals, std::unique_ptr<Recognizer> drafts,
                                     std::shared_ptr<InputQueue> input, Publish publish, Settings settings)
    : engine_(std::move(engine)),
      detector_(std::move(detector)),
      finals_(std::move(finals)),
      drafts_(std::move(drafts)),
      input_(std::move(input)),
      publish_(std::move(publish)),
      partialStep_(std::max<int64_t>(1, std::llround(settings.partialStep * engine_->sampleRate()))),
      firstPartial_(std::llround(settings.firstPartial * engine_->sampleRate())) {}

LiveTranscription::~LiveTranscription() { cancel(); }

void LiveTranscription::read() {
  std::vector<VoiceActivityDetector::Utterance> closed;
  for (;;) {
    const auto item = input_->next();
    const auto* value = std::get_if<AnalyzerInput>(&item);
    if (value == nullptr) break;  // the end, or cancelled
    const std::span<const float> samples(value->buffer->floatData(), value->buffer->frameLength());
    detector_->process(samples, closed);
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    queueClosed(closed);
    open_ = detector_->open();
    abandonStale();
    // Only what an utterance may still need is kept; the front goes a second
    // at a time, not at every buffer.
    const int64_t keep = detector_->keepFrom();
    if (keep - audioFrom_ >= engine_->sampleRate()) {
      audio_.erase(audio_.begin(), audio_.begin() + (keep - audioFrom_));
      audioFrom_ = keep;
    }
    changed_.notify_all();
  }
  detector_->finish(closed);
  std::lock_guard<std::mutex> lock(mutex_);
  queueClosed(closed);
  open_.reset();
  abandonStale();
  inputEnded_ = true;
  changed_.notify_all();
}

void LiveTranscription::queueClosed(std::vector<VoiceActivityDetector::Utterance>& closed) {
  for (const auto& utterance : closed) {
    const int64_t from = std::max(utterance.start, audioFrom_);
    const int64_t to = std::min(utterance.end, audioFrom_ + static_cast<int64_t>(audio_.size()));
    Closed item{utterance, {}};
    if (to > from) item.samples.assign(audio_.begin() + (from - audioFrom_), audio_.begin() + (to - audioFrom_));
    item.utterance.start = from;
    closed_.push_back(std::move(item));
    ++closedCount_;
  }
  closed.clear();
}

void LiveTranscription::abandonStale() {
  if (draftUnderWay_ && *draftUnderWay_ != closedCount_) abandonDraft_ = true;
  if (!aheadUnderWay_) return;
  const Ahead& ahead = *aheadUnderWay_;
  const VoiceActivityDetector::Utterance* now = nullptr;
  if (ahead.index < closedCount_) {
    // Closed: it is the first the finisher has still to take.
    if (!closed_.empty()) now = &closed_.front().utterance;
  } else if (open_) {
    now = &*open_;
  }
  if (now == nullptr || now->start != ahead.utterance.start || now->end != ahead.utterance.end) abandonAhead_ = true;
}

void LiveTranscription::finishUtterances() {
  const int rate = engine_->sampleRate();
  const auto heard = [&] { return audioFrom_ + static_cast<int64_t>(audio_.size()); };
  // The open utterance, as it would close, when its audio is all heard and not yet decoded ahead.
  const auto aheadDue = [&] {
    return open_ && open_->end < heard() && finalized_ == closedCount_ &&
           (!ahead_ || ahead_->index != closedCount_ || ahead_->utterance.end != open_->end ||
            ahead_->utterance.start != open_->start);
  };
  std::vector<float> samples;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return cancelled_ || !closed_.empty() || inputEnded_ || aheadDue(); });
    if (cancelled_) return;
    if (closed_.empty()) {
      if (inputEnded_) return;
      // Ahead of the close: the same audio the close would give.
      Ahead ahead{closedCount_, *open_, {}};
      const int64_t from = std::max(ahead.utterance.start, audioFrom_);
      ahead.utterance.start = from;
      samples.clear();
      if (ahead.utterance.end > from) {
        samples.assign(audio_.begin() + (from - audioFrom_), audio_.begin() + (ahead.utterance.end - audioFrom_));
      }
      aheadUnderWay_ = Ahead{ahead.index, ahead.utterance, {}};
      abandonAhead_ = false;
      lock.unlock();
      if (!samples.empty()) ahead.words = finals_->recognize(samples, &abandonAhead_);
      lock.lock();
      aheadUnderWay_.reset();
      if (!abandonAhead_) ahead_ = std::move(ahead);
      continue;
    }
    Closed item = std::move(closed_.front());
    closed_.pop_front();
    const auto& utterance = item.utterance;
    std::vector<RecognizedText> words;
    if (ahead_ && ahead_->index == finalized_ && ahead_->utterance.start == utterance.start &&
        ahead_->utterance.end == utterance.end) {
      words = std::move(ahead_->words);
    } else if (!item.samples.empty()) {
      finishing_ = true;
      lock.unlock();
      words = finals_->recognize(item.samples);
      lock.lock();
      finishing_ = false;
      if (cancelled_) return;
    }
    ahead_.reset();
    for (auto& said : words) {
      publish_(placedResult(std::move(said), utterance.start, std::max(utterance.start, utterance.onset), rate,
                            true));
    }
    ++finalized_;
    changed_.notify_all();
  }
}

void LiveTranscription::draft() {
  const int rate = engine_->sampleRate();
  SteadyText steady;
  int64_t drafted = -1;    // the utterance of the last pass
  int64_t draftedTo = 0;   // where that pass's audio ended
  std::vector<float> samples;
  std::string published;  // the utterance's last partial
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A pass when the open utterance has all earlier finals out, enough
    // speech, and a step more audio than the last pass had.
    const auto due = [&] {
      if (!open_ || finalized_ != closedCount_ || finishing_ || !closed_.empty()) return false;
      const int64_t heard = audioFrom_ + static_cast<int64_t>(audio_.size());
      if (heard - std::max(open_->start, open_->onset) < firstPartial_) return false;
      // Quiet since its end: the finisher is on it, and a draft would only slow it down.
      if (open_->end < heard) return false;
      return drafted != closedCount_ || heard - draftedTo >= partialStep_;
    };
    changed_.wait(lock, [&] { return cancelled_ || inputEnded_ || due(); });
    if (cancelled_ || inputEnded_) return;
    const int64_t id = closedCount_;
    const VoiceActivityDetector::Utterance utterance = *open_;
    if (drafted != id) {
      steady = SteadyText();
      published.clear();
    }
    drafted = id;
    draftedTo = audioFrom_ + static_cast<int64_t>(audio_.size());
    const int64_t from = std::max(utterance.start, audioFrom_);
    const int64_t to = audioFrom_ + static_cast<int64_t>(audio_.size());
    if (to <= from) continue;
    samples.assign(audio_.begin() + (from - audioFrom_), audio_.begin() + (to - audioFrom_));
    draftUnderWay_ = id;
    abandonDraft_ = false;
    lock.unlock();
    std::string text;
    for (const auto& heard : drafts_->recognize(samples, &abandonDraft_)) {
      if (!text.empty() && !heard.text.empty() && heard.text.front() != ' ') text += ' ';
      text += heard.text;
    }
    lock.lock();
    draftUnderWay_.reset();
    // Published only while its utterance is still open: after its close, its
    // finals are on their way.
    if (cancelled_ || closedCount_ != id || !open_) continue;
    std::string shown = steady.next(text);
    if (shown.empty() || shown == published) continue;
    published = shown;
    RecognizedText words{std::move(shown), 0, to - from};
    publish_(placedResult(std::move(words), from, std::max(from, utterance.onset), rate, false));
  }
}

void LiveTranscription::join() {
  for (std::thread* thread : {&reader_, &drafter_, &finisher_}) {
    if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
  }
}

void LiveTranscription::finish() { join(); }

void LiveTranscription::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  input_->cancel();
  join();
}

}  // namespace listener
