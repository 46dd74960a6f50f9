#include "platform/speech/stretches.h"

#include <algorithm>
#include <utility>

namespace listener {

Stretches::Stretches(Publish publish, size_t capacity) : publish_(std::move(publish)), capacity_(capacity) {}

size_t Stretches::begin(int64_t origin) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.empty() || cancelled_; });
  if (cancelled_ || finished_) return begun_;
  if (current_ != nullptr) current_->finish();
  current_ = std::make_shared<InputQueue>(capacity_);
  inputs_.push_back(current_);
  waiting_.push_back(Stretch{.index = begun_, .origin = origin, .input = current_});
  held_.emplace_back();
  ++begun_;
  changed_.notify_all();
  return begun_;
}

bool Stretches::yield(AnalyzerInput input) {
  std::shared_ptr<InputQueue> current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || current_ == nullptr) return false;
    current = current_;
  }
  // Outside the lock: this waits for the stretch's decoder.
  return current->yield(std::move(input));
}

void Stretches::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) current_->finish();
}

void Stretches::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  if (current_ != nullptr) current_->finish();
  changed_.notify_all();
}

void Stretches::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  for (const auto& input : inputs_) input->cancel();
  waiting_.clear();
  changed_.notify_all();
}

std::optional<Stretches::Stretch> Stretches::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_.empty() || finished_ || cancelled_; });
  if (cancelled_ || waiting_.empty()) return std::nullopt;
  Stretch next = std::move(waiting_.front());
  waiting_.pop_front();
  changed_.notify_all();
  return next;
}

void Stretches::publish(const Stretch& stretch, TranscriberResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  if (stretch.index == head_) {
    publish_(std::move(result));
  } else if (result.isFinal) {
    held_[stretch.index - head_].finals.push_back(std::move(result));
  }
}

void Stretches::done(const Stretch& stretch) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_[stretch.index - head_].done = true;
  std::erase(inputs_, stretch.input);
  if (stretch.index == head_) advance();
}

void Stretches::advance() {
  while (!held_.empty() && held_.front().done) {
    held_.pop_front();
    ++head_;
    if (held_.empty()) break;
    for (auto& final : held_.front().finals) {
      if (!cancelled_) publish_(std::move(final));
    }
    held_.front().finals.clear();
  }
}

}  // namespace listener
