#include "platform/speech/energy_detector.h"

#include <algorithm>
#include <cmath>

namespace listener {

EnergyDetector::EnergyDetector(EnergyDetectorSettings settings)
    : settings_(settings),
      frameLength_(std::max(1, static_cast<int>(std::lround(settings.frameSeconds * settings.sampleRate)))),
      floorFrames_(std::max<int64_t>(1, std::llround(settings.floorSeconds / settings.frameSeconds))),
      pauseFrames_(std::max<int64_t>(1, std::llround(settings.pauseSeconds / settings.frameSeconds))),
      padFrames_(std::llround(settings.padSeconds / settings.frameSeconds)),
      longestFrames_(std::max<int64_t>(4, settings.longest / std::max(1, static_cast<int>(std::lround(
                                                                              settings.frameSeconds *
                                                                              settings.sampleRate))))) {
  pending_.reserve(static_cast<size_t>(frameLength_));
}

void EnergyDetector::process(std::span<const float> samples, std::vector<Utterance>& closed) {
  const auto need = static_cast<size_t>(frameLength_);
  while (!samples.empty()) {
    const size_t take = std::min(samples.size(), need - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() < need) break;
    double power = 0;
    for (float sample : pending_) power += static_cast<double>(sample) * sample;
    pending_.clear();
    frame(10.0 * std::log10(power / static_cast<double>(need) + 1e-12), closed);
  }
}

void EnergyDetector::frame(double energy, std::vector<Utterance>& closed) {
  const int64_t index = frames_++;
  while (!floor_.empty() && floor_.back().second >= energy) floor_.pop_back();
  floor_.emplace_back(index, energy);
  while (floor_.front().first <= index - floorFrames_) floor_.pop_front();
  const double floor = floor_.front().second;
  const bool loud = energy > std::max(floor + settings_.loudAboveFloor, settings_.loudestSilence);

  recentLoud_.push_back(loud);
  recentLoudCount_ += loud ? 1 : 0;
  if (static_cast<int>(recentLoud_.size()) > settings_.onsetWindow) {
    recentLoudCount_ -= recentLoud_.front() ? 1 : 0;
    recentLoud_.pop_front();
  }
  energies_.push_back(energy);

  if (!open_) {
    if (loud && recentLoudCount_ >= settings_.onsetFrames) {
      // It began at the first loud frame of the onset window.
      int64_t first = index;
      for (size_t i = recentLoud_.size(); i-- > 0;) {
        if (recentLoud_[i]) first = index - static_cast<int64_t>(recentLoud_.size() - 1 - i);
      }
      open_ = true;
      start_ = std::max(earliest_, first - padFrames_);
      onset_ = first;
      lastLoud_ = index;
    }
  } else {
    if (loud) lastLoud_ = index;
    if (index - lastLoud_ >= pauseFrames_) {
      close(std::min(lastLoud_ + 1 + padFrames_, index + 1), closed);
    } else if (index + 1 - start_ >= longestFrames_) {
      // Too long to wait for a pause: cut at the quietest frame of the
      // second half, and go on from there.
      const int64_t from = start_ + longestFrames_ / 2;
      int64_t quietest = index;
      double least = energy;
      for (int64_t f = from; f <= index; ++f) {
        const double e = energies_[static_cast<size_t>(f - energiesFrom_)];
        if (e < least) {
          least = e;
          quietest = f;
        }
      }
      close(quietest + 1, closed);
      open_ = true;
      start_ = quietest + 1;
      onset_ = start_;
      lastLoud_ = index;
    }
  }
  // Energies are kept for the open utterance only, and the pad before one.
  const int64_t keep = open_ ? start_ : index + 1 - padFrames_;
  while (energiesFrom_ < keep && !energies_.empty()) {
    energies_.pop_front();
    ++energiesFrom_;
  }
}

int64_t EnergyDetector::speechOnset(int64_t end) const {
  const int64_t from = std::max(onset_, energiesFrom_);
  const int64_t to = std::min({end, energiesFrom_ + static_cast<int64_t>(energies_.size()),
                               from + static_cast<int64_t>(std::llround(settings_.onsetSeconds / settings_.frameSeconds))});
  if (to <= from) return onset_;
  double peak = -1e300;
  for (int64_t f = from; f < to; ++f) peak = std::max(peak, energies_[static_cast<size_t>(f - energiesFrom_)]);
  for (int64_t f = from; f < to; ++f) {
    if (energies_[static_cast<size_t>(f - energiesFrom_)] >= peak - settings_.onsetBelowPeak) return f;
  }
  return onset_;
}

void EnergyDetector::close(int64_t end, std::vector<Utterance>& closed) {
  open_ = false;
  closed.push_back({start_ * frameLength_, end * frameLength_, speechOnset(end) * frameLength_});
  earliest_ = end;
}

void EnergyDetector::finish(std::vector<Utterance>& closed) {
  if (!open_) return;
  const int64_t end = frames_;
  open_ = false;
  // The last samples of a partial frame belong to it too.
  closed.push_back({start_ * frameLength_, end * frameLength_ + static_cast<int64_t>(pending_.size()),
                    speechOnset(end) * frameLength_});
  earliest_ = end;
}

int64_t EnergyDetector::keepFrom() const {
  const int64_t frame = open_ ? start_ : std::max(earliest_, frames_ - padFrames_ - settings_.onsetWindow);
  return std::max<int64_t>(0, frame) * frameLength_;
}

std::optional<VoiceActivityDetector::Utterance> EnergyDetector::open() const {
  if (!open_) return std::nullopt;
  // As `frame` would close it: the pad after its last loud frame.
  const int64_t end = lastLoud_ + 1 + padFrames_;
  return Utterance{start_ * frameLength_,
                   end <= frames_ ? end * frameLength_ : frames_ * frameLength_ + static_cast<int64_t>(pending_.size()),
                   onset_ * frameLength_};
}

}  // namespace listener
