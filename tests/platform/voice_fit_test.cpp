#include "platform/speech/voice_fit.h"

#include <gtest/gtest.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>

#include "platform/speech/model_store.h"
#include "platform/speech/narrow_band.h"
#include "platform/speech/speech_segmenter.h"
#include "support/process.h"
#include "support/speech_data.h"

namespace listener {
namespace {

ModelPaths englishModel() {
  auto model = findInstalledModel(*catalogueEntry("en-US"));
  if (!model) throw std::runtime_error("the en-US model is not installed");
  return modelPaths(*model);
}

// The frames of a LibriVox clip's utterance as the file decoder's detector
// hands them over.
std::vector<float> utteranceCepstra(const std::string& clip) {
  const ModelPaths paths = englishModel();
  err_set_logfp(nullptr);
  std::vector<std::string> words = {"test", "-hmm", paths.acousticModel, "-lm", paths.languageModel,
                                    "-dict", paths.dictionary};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  ps_decoder_t* decoder = ps_init(config);  // reads the model's front-end settings into `config`
  if (decoder == nullptr) throw std::runtime_error("the model didn't load");
  auto segmenter = SpeechSegmenter::make(config, 1024);
  ps_free(decoder);
  if (!segmenter.ok()) throw std::runtime_error("no detector");
  segmenter.value()->process(test::readWavSamples(test::librivoxClip(clip)));
  segmenter.value()->finish();
  const auto spread = segmenter.value()->spreadAfter(-1);
  cmd_ln_free_r(config);
  if (!spread) throw std::runtime_error("no utterance");
  return std::vector<float>(spread->cepstra.begin(), spread->cepstra.end());
}

double largestChange(const ModelMap& from, const ModelMap& to) {
  double most = 0;
  for (size_t s = 0; s < kFeatureStreams; ++s) {
    for (size_t i = 0; i < kCepstralCoefficients; ++i) {
      most = std::max(most, std::fabs(from[s].b[i] - to[s].b[i]));
      for (size_t j = 0; j < kCepstralCoefficients; ++j) {
        most = std::max(most, std::fabs(from[s].a[i][j] - to[s].a[i][j]));
      }
    }
  }
  return most;
}

TEST(ModelGaussians, ReadsTheModelsParametersAndRefusesDamagedOnes) {
  const std::string installed = englishModel().acousticModel;
  EXPECT_NE(ModelGaussians::read(installed), nullptr);
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;  // to the means file
  } cases[] = {
      {"cut short", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
      {"no end of header", [](std::string& bytes) { bytes.replace(bytes.find("endhdr"), 6, "endhd_"); }},
      {"another byte order word", [](std::string& bytes) { bytes[bytes.find("endhdr\n") + 7] ^= 1; }},
      {"two streams", [](std::string& bytes) { bytes[bytes.find("endhdr\n") + 7 + 8] = 2; }},
      {"empty", [](std::string& bytes) { bytes.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    std::ifstream in(installed + "/means", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    c.damage(bytes);
    std::ofstream(folder / "means", std::ios::binary) << bytes;
    std::filesystem::copy_file(installed + "/variances", folder / "variances");
    EXPECT_EQ(ModelGaussians::read(folder.path()), nullptr);
  }
  test::TempDir empty;
  EXPECT_EQ(ModelGaussians::read(empty.path()), nullptr);
}

// The fit is one step of EM: it can only make the utterance's frames more
// likely than the map it started from, and a prior of many frames keeps that
// map (composed with it, not in place of it).
TEST(ModelGaussians, AFitMakesTheVoiceMoreLikelyAndAStrongPriorKeepsTheModel) {
  const auto gaussians = ModelGaussians::read(englishModel().acousticModel);
  ASSERT_NE(gaussians, nullptr);
  const std::vector<float> cepstra = utteranceCepstra("0930");
  const std::vector<double> stretch = {1.0, 1.2, 0.9, 1.1, 1.0, 1.0, 1.3, 1.0, 0.8, 1.0, 1.0, 1.0, 1.0};
  std::vector<double> variances;
  for (const double s : stretch) variances.push_back(s * s);
  const struct {
    const char* name;
    ModelMap base;
    std::vector<double> variances;
  } cases[] = {
      {"the model as it is", modelMap(false, {}), {}},
      {"the model stretched", modelMap(false, stretch), variances},
      {"the model in narrow band", modelMap(true, {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fitted = gaussians->fit(c.base, c.variances, cepstra, {});
    ASSERT_TRUE(fitted);
    EXPECT_GT(gaussians->logLikelihood(*fitted, c.variances, cepstra),
              gaussians->logLikelihood(c.base, c.variances, cepstra) + 0.1);
    const auto kept = gaussians->fit(c.base, c.variances, cepstra, {.shiftFrames = 1e9, .scaleFrames = 1e9});
    ASSERT_TRUE(kept);
    EXPECT_LT(largestChange(c.base, *kept), 1e-3);
    EXPECT_GT(largestChange(c.base, *fitted), 1e-2);
  }
  // Too few frames for the deltas of any.
  EXPECT_FALSE(gaussians->fit(modelMap(false, {}), {}, std::span(cepstra).first(6 * kCepstralCoefficients), {}));
}

}  // namespace
}  // namespace listener
