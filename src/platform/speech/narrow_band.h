// Narrow-band speech: what an 8 kHz channel (a telephone line, mu-law or GSM,
// any recording made at 8 kHz) does to the US-English model's features, as
// the engine's adaptation transform that moves the model to meet it.
//
// The model was trained on 16 kHz speech, and its filter bank reaches up to
// 6.8 kHz: resampled from 8 kHz, speech has nothing above 4 kHz, and every
// cepstral coefficient of a frame moves. Cepstra of the same speech through
// both channels, each normalised by its own mean, are close to a linear map of
// one another (it explains 83 % of their variance, against 58 % for the
// cepstra taken as they are), so the map, applied to the model's means, makes
// the model hear narrow-band speech about as it hears wide-band speech.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/speech/voice_fit.h"

struct cmd_ln_s;

namespace listener {

// The highest sample rate at which audio is taken for narrow band.
inline constexpr double kNarrowBandRate = 8000;

// The transform in the engine's text form (ps_mllr_read) for a model whose
// front end `config` describes: to narrow band when `narrowBand`, then each
// cepstral coefficient (and its deltas) stretched by `scale` (spreadScale in
// cepstral_spread.h; empty: as it is). None when the front end is not the one
// the transforms were measured on.
std::string modelTransform(cmd_ln_s* config, bool narrowBand, std::span<const double> scale = {});

// The variances' scale of a model whose means are stretched by `scale`: each
// twice over (empty: as they are).
std::vector<double> stretchedVariances(std::span<const double> scale);
// The map of modelTransform's means alone, whatever the front end.
ModelMap modelMap(bool narrowBand, std::span<const double> scale = {});
// The transform that moves the model's means by `map` and scales its
// variances by `varianceScale` (empty: as they are); none when the front end
// is not the one the transforms were measured on.
std::string modelTransform(cmd_ln_s* config, const ModelMap& map, std::span<const double> varianceScale);

}  // namespace listener
