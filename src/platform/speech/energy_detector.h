// A voice-activity detector on the energy of 10 ms frames against a noise
// floor that follows the recording: the quietest frame of the last few
// seconds. A frame is loud when it stands well above that floor; an
// utterance opens on a few loud frames close together and closes after a
// pause, with a little of the quiet kept on both sides, since a recognizer
// hears a word's weak edges better with them. Steady noise, however loud,
// raises the floor and opens nothing. An utterance that would grow past the
// longest one allowed is cut at its quietest frame in its second half, and
// the next one starts there. Not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/speech/speech_engine.h"

namespace listener {

struct EnergyDetectorSettings {
  int sampleRate = 16000;
  int64_t longest = 30 * 16000;     // samples an utterance may span
  double frameSeconds = 0.01;
  double floorSeconds = 3.0;        // the floor is the quietest frame of this long
  double loudAboveFloor = 9.0;      // dB
  double loudestSilence = -60.0;    // dB below full scale: nothing quieter is loud
  int onsetFrames = 3;              // loud frames among the last `onsetWindow` open an utterance
  int onsetWindow = 10;
  double pauseSeconds = 1.0;        // quiet for this long closes an utterance
  double padSeconds = 0.3;          // of quiet kept before and after
  // An utterance's speech begins at its first frame within this many dB of
  // the loudest of its first `onsetSeconds`: a breath or a room's hum that
  // opened it comes before.
  double onsetBelowPeak = 20.0;
  double onsetSeconds = 2.0;
};

class EnergyDetector : public VoiceActivityDetector {
 public:
  explicit EnergyDetector(EnergyDetectorSettings settings = {});

  void process(std::span<const float> samples, std::vector<Utterance>& closed) override;
  void finish(std::vector<Utterance>& closed) override;
  int64_t keepFrom() const override;
  std::optional<Utterance> open() const override;

 private:
  void frame(double energy, std::vector<Utterance>& closed);
  // Ends the open utterance at `end` (a frame index); the next may start there.
  void close(int64_t end, std::vector<Utterance>& closed);
  // The frame where the open utterance's speech begins, of those before `end`.
  int64_t speechOnset(int64_t end) const;

  const EnergyDetectorSettings settings_;
  const int frameLength_;
  const int64_t floorFrames_;
  const int64_t pauseFrames_;
  const int64_t padFrames_;
  const int64_t longestFrames_;
  std::vector<float> pending_;  // samples of a frame not yet whole
  int64_t frames_ = 0;          // frames seen
  // The floor: energies that may still be the minimum of the window, rising.
  std::deque<std::pair<int64_t, double>> floor_;
  std::deque<bool> recentLoud_;
  int recentLoudCount_ = 0;
  bool open_ = false;
  int64_t start_ = 0;          // frame where the open utterance starts
  int64_t onset_ = 0;          // frame where its speech began
  int64_t lastLoud_ = 0;       // frame
  int64_t earliest_ = 0;       // no utterance starts before this frame (the last one's end)
  std::deque<double> energies_;  // of the frames from `energiesFrom_` on
  int64_t energiesFrom_ = 0;
};

}  // namespace listener
