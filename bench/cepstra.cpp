// Writes the cepstra the listener's model hears in recordings: one line of
// "IN.wav OUT" a recording on standard input, each 16 kHz mono 16-bit wav's
// frames written to OUT as 13 float32 cepstra a frame, through the model's own
// front end (its feat.params, the engine's noise removal), every frame kept.
//
//   cepstra [NAME VALUE]... < list
//
// NAME VALUE pairs are further front-end settings (-warp_params 0.9, say).
//
// bench/narrow_band.py fits the narrow-band transform on them.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/speech/model_store.h"
#include "support/speech_data.h"

using namespace listener;

int main(int argc, char** argv) {
  err_set_logfp(nullptr);
  const auto model = findInstalledModel(*catalogueEntry("en-US"));
  if (!model) {
    std::fprintf(stderr, "no en-US model installed\n");
    return 1;
  }
  const ModelPaths paths = modelPaths(*model);
  std::vector<std::string> words = {"cepstra", "-hmm", paths.acousticModel, "-lm", paths.languageModel,
                                    "-dict", paths.dictionary, "-remove_silence", "no"};
  words.insert(words.end(), argv + 1, argv + argc);
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(arguments.size()), arguments.data(), TRUE);
  ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
  if (decoder == nullptr) {
    std::fprintf(stderr, "the model didn't load\n");
    return 1;
  }
  fe_t* frontEnd = ps_get_fe(decoder);
  const int length = fe_get_output_size(frontEnd);
  for (std::string in, out; std::cin >> in >> out;) {
    const auto samples = test::readWavSamples(in);
    const auto most = static_cast<int32>(samples.size() / 160 + 4);
    std::vector<mfcc_t> cepstra(static_cast<size_t>(most + 1) * static_cast<size_t>(length));
    std::vector<mfcc_t*> frames(static_cast<size_t>(most + 1));
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = cepstra.data() + i * static_cast<size_t>(length);
    fe_start_utt(frontEnd);
    const int16* next = samples.data();
    size_t left = samples.size();
    int32 count = most;
    fe_process_frames(frontEnd, &next, &left, frames.data(), &count, nullptr);
    int32 last = 0;
    fe_end_utt(frontEnd, frames[static_cast<size_t>(count)], &last);
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(cepstra.data()),
               static_cast<std::streamsize>(sizeof(mfcc_t) * static_cast<size_t>(length) *
                                            static_cast<size_t>(count + last)));
  }
  ps_free(decoder);
  cmd_ln_free_r(config);
  return 0;
}
