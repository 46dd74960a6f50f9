#include "platform/speech/narrow_band.h"

#include <sphinxbase/cmd_ln.h>

#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/speech/cepstral_spread.h"

namespace listener {
namespace {

constexpr int kCepstra = static_cast<int>(kCepstralCoefficients);

// Made by bench/narrow_band.py from the tuning half of bench/corpus.py's
// recordings: each of the 228 recorded at 16 kHz or more against its own
// copies through an 8 kHz channel (resampled alone, and in the telephone band
// as 16-bit, mu-law and GSM), all read as the listener reads them; the
// cepstra of the frames of speech (c0 within 30 of the recording's loudest),
// each recording's normalised by its mean, fitted by least squares. Row i
// gives narrow-band coefficient i from the wide-band ones. The deltas of the
// features are differences of cepstra, so the same map serves them. The map
// leaves the variances as they are: scaled by how the channel changes the
// cepstra's spread on average, the tuning half's 8 kHz recordings lost more
// words (each utterance's own spread stretches them, cepstral_spread.h).
constexpr float kRotation[kCepstra][kCepstra] = {
    {0.9397f, 0.1033f, -0.0718f, 0.0372f, -0.0247f, -0.0145f, 0.0135f,
     -0.0205f, 0.0019f, -0.0035f, -0.0191f, 0.0018f, -0.0161f},
    {0.1528f, 0.6571f, 0.2107f, -0.1409f, 0.0713f, 0.0012f, -0.0614f,
     0.0370f, -0.0433f, -0.0151f, 0.0355f, -0.0300f, 0.0296f},
    {-0.2010f, 0.3769f, 0.6686f, 0.1821f, -0.1404f, -0.0061f, 0.0176f,
     -0.0618f, 0.0144f, -0.0235f, -0.0642f, 0.0030f, -0.0549f},
    {0.1214f, -0.3599f, 0.2238f, 0.7500f, 0.1599f, -0.0993f, 0.0055f,
     -0.0149f, -0.0555f, 0.0005f, -0.0334f, -0.0064f, -0.0282f},
    {-0.1441f, 0.1624f, -0.1662f, 0.1678f, 0.7335f, 0.1494f, -0.1280f,
     0.0554f, -0.0289f, -0.0614f, 0.0104f, -0.0723f, 0.0003f},
    {0.0106f, -0.0774f, 0.0072f, -0.1436f, 0.1568f, 0.7101f, 0.1923f,
     -0.1901f, 0.0465f, -0.0420f, -0.0735f, 0.0168f, -0.0793f},
    {-0.0438f, -0.1236f, -0.0304f, 0.0519f, -0.1231f, 0.2040f, 0.6945f,
     0.2214f, -0.1641f, 0.0534f, -0.0215f, -0.0277f, 0.0335f},
    {-0.0564f, 0.0577f, -0.0662f, -0.0215f, 0.0513f, -0.1786f, 0.2084f,
     0.6692f, 0.2095f, -0.1703f, 0.0244f, -0.0601f, -0.0708f},
    {-0.0299f, -0.0930f, -0.0265f, -0.0590f, -0.0537f, 0.0338f, -0.1459f,
     0.2107f, 0.6841f, 0.1988f, -0.1706f, 0.0490f, -0.0582f},
    {-0.0158f, -0.0681f, -0.0708f, 0.0130f, -0.0314f, -0.0124f, 0.0713f,
     -0.1261f, 0.2058f, 0.6767f, 0.2024f, -0.1558f, 0.0618f},
    {-0.0244f, 0.0349f, -0.0137f, -0.0405f, 0.0452f, -0.0398f, -0.0205f,
     0.0444f, -0.1341f, 0.1990f, 0.6975f, 0.1857f, -0.1765f},
    {-0.0683f, -0.1036f, -0.0528f, -0.0096f, -0.0479f, 0.0077f, -0.0297f,
     -0.0048f, 0.0455f, -0.1258f, 0.2116f, 0.7537f, 0.2086f},
    {-0.0047f, -0.0193f, -0.0049f, 0.0042f, -0.0293f, -0.0372f, 0.0138f,
     -0.0444f, 0.0033f, 0.0485f, -0.1406f, 0.1194f, 0.6873f},
};

// The front end the map was measured on: the model's own feat.params.
bool sameFrontEnd(cmd_ln_t* config) {
  const auto is = [config](const char* name, std::string_view value) {
    const char* set = cmd_ln_exists_r(config, name) ? cmd_ln_str_r(config, name) : nullptr;
    return set != nullptr && value == set;
  };
  const auto near = [config](const char* name, double value) {
    return cmd_ln_exists_r(config, name) && std::fabs(cmd_ln_float_r(config, name) - value) < 1e-3;
  };
  return cmd_ln_int_r(config, "-ceplen") == kCepstra && cmd_ln_int_r(config, "-nfilt") == 25 &&
         near("-lowerf", 130) && near("-upperf", 6800) && near("-samprate", 16000) &&
         is("-feat", "1s_c_d_dd") && is("-svspec", "0-12/13-25/26-38") && is("-transform", "dct");
}

}  // namespace

ModelMap modelMap(bool narrowBand, std::span<const double> scale) {
  ModelMap map;
  map.fill(StreamMap::identity());
  if (!scale.empty() && scale.size() != kCepstra) return map;
  const auto stretch = [&](int i) { return scale.empty() ? 1.0 : scale[static_cast<size_t>(i)]; };
  // The deltas are differences of cepstra, so they move as the cepstra do.
  for (StreamMap& stream : map) {
    for (int row = 0; row < kCepstra; ++row) {
      for (int column = 0; column < kCepstra; ++column) {
        const double value = narrowBand ? kRotation[row][column] : (row == column ? 1.0 : 0.0);
        stream.a[static_cast<size_t>(row)][static_cast<size_t>(column)] = value * stretch(row);
      }
    }
  }
  return map;
}

std::string modelTransform(cmd_ln_s* config, const ModelMap& map, std::span<const double> varianceScale) {
  if (config == nullptr || !sameFrontEnd(config)) return {};
  if (!varianceScale.empty() && varianceScale.size() != kCepstra) return {};
  // One class; three streams (cepstra, deltas, double deltas) of 13, each
  // with its map, its shift and its variances' scale.
  std::string text = "1\n3\n";
  char number[32];
  const auto add = [&](double value) {
    std::snprintf(number, sizeof number, "%.6g ", value);
    text += number;
  };
  for (const StreamMap& stream : map) {
    text += "13\n";
    for (const auto& row : stream.a) {
      for (const double value : row) add(value);
      text += '\n';
    }
    for (const double shift : stream.b) add(shift);
    text += '\n';
    for (size_t i = 0; i < kCepstralCoefficients; ++i) add(varianceScale.empty() ? 1.0 : varianceScale[i]);
    text += '\n';
  }
  return text;
}

std::string modelTransform(cmd_ln_s* config, bool narrowBand, std::span<const double> scale) {
  if (!scale.empty() && scale.size() != kCepstra) return {};
  // No shift: the cepstra are mean-normalised.
  return modelTransform(config, modelMap(narrowBand, scale), stretchedVariances(scale));
}

std::vector<double> stretchedVariances(std::span<const double> scale) {
  std::vector<double> variances;
  for (const double s : scale) variances.push_back(s * s);
  return variances;
}

}  // namespace listener
