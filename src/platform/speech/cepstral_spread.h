// The spread of an utterance's cepstra, and how the model is stretched to
// meet it.
//
// The model normalises each utterance by its cepstral mean, not by its
// spread: a voice whose spectrum has sharper peaks and valleys than the
// voices it was trained on (a formant synthesiser's, say) strays further from
// the mean in every coefficient, and one heard through noise less far.
// Scaling the model's means (and their standard deviations) by the
// utterance's spread over that of common speech moves the model to the voice
// as normalising the spread of the features would, without training the
// model anew. Common voices differ in their spread too, and the model heard
// them as they are: only the part of the ratio beyond theirs is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace listener {

// The coefficients a frame has: the model's -ceplen.
inline constexpr size_t kCepstralCoefficients = 13;

// How much to stretch each coefficient of the model (its means about zero,
// and their standard deviations) for an utterance whose cepstra have the
// standard deviations `spread` over `frames` frames, through a narrow-band
// channel when `narrowBand`: 1 for a coefficient the model hears as it is,
// and none at all (empty) when it hears every one as it is.
std::vector<double> spreadScale(std::span<const float> spread, int64_t frames, bool narrowBand);

}  // namespace listener
