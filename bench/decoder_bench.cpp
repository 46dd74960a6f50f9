// Scores decoder settings on real speech: word error rate, decoding speed and
// model load cost of the listener's recognizer.
//
//   decoder_bench [--warm] [--file] [--narrow-band] [--set NAME VALUE]... [--file-set NAME VALUE]...
//                 [--defaults-off] [--file-defaults-off] < manifest
//
// The manifest has one recording a line: "PATH<TAB>REFERENCE WORDS", PATH a
// 16 kHz mono 16-bit wav. Each recording is decoded by a fresh decoder (as
// `listen` does), or by one decoder kept across them with --warm (as a long
// live call does). --file decodes as `listen --file` does (looking ahead,
// with the file search), --set and --file-set change the decoder's and the
// file search's settings, --narrow-band adapts the model to 8 kHz channels
// (as `listen --file` does for a file sampled at 8 kHz). Prints one line a recording and a summary.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/speech/model_store.h"
#include "platform/speech/pocketsphinx_decoder.h"
#include "support/speech_data.h"

using namespace listener;

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DecoderSettings settings = defaultDecoderSettings();
  DecoderSettings fileSearch = fileSearchSettings();
  bool warm = false, file = false, narrowBand = false;
  const auto set = [](DecoderSettings& chosen, const std::string& name, const std::string& value) {
    for (auto& [n, v] : chosen) {
      if (n == name) {
        v = value;
        return;
      }
    }
    chosen.emplace_back(name, value);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--warm") {
      warm = true;
    } else if (arg == "--file") {
      file = true;
    } else if (arg == "--narrow-band") {
      narrowBand = true;
    } else if ((arg == "--set" || arg == "--file-set") && i + 2 < argc) {
      const std::string name = argv[i + 1], value = argv[i + 2];
      set(arg == "--set" ? settings : fileSearch, name, value);
      i += 2;
    } else if (arg == "--defaults-off") {
      settings.clear();
    } else if (arg == "--file-defaults-off") {
      fileSearch.clear();
    }
  }
  const auto model = findInstalledModel(*catalogueEntry("en-US"));
  if (!model) {
    std::fprintf(stderr, "no en-US model installed\n");
    return 1;
  }

  std::unique_ptr<PocketSphinxDecoder> decoder;
  double loadSeconds = 0, decodeCpu = 0, audioSeconds = 0;
  long loadedKiB = 0;
  size_t errors = 0, referenceWords = 0;
  const auto load = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = PocketSphinxDecoder::load(
        modelPaths(*model), file ? PocketSphinxDecoder::Purpose::kFile : PocketSphinxDecoder::Purpose::kLive, settings,
        fileSearch);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().description.c_str());
      std::exit(1);
    }
    decoder = std::move(loaded.value());
    if (file) decoder->setPurpose(PocketSphinxDecoder::Purpose::kFile);
    if (narrowBand && !decoder->adaptToNarrowBand()) {
      std::fprintf(stderr, "the model can't be adapted to narrow band\n");
      std::exit(1);
    }
    loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (loadedKiB == 0) loadedKiB = residentKiB();  // the first load: one decoder
  };
  if (warm || file) load();

  for (std::string line; std::getline(std::cin, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(0, tab);
    const auto reference = test::words(line.substr(tab + 1));
    const auto samples = test::readWavSamples(path);
    if (file) {
      // Started over, a file's decoder gives the words of a new one.
      decoder->restart();
      decoder->setPurpose(PocketSphinxDecoder::Purpose::kFile);
    } else if (!warm) {
      load();
    }
    std::string text;
    const auto publish = [&](TranscriberResult r) {
      if (r.isFinal) text += r.text + " ";
    };
    const double before = cpuSeconds();
    decoder->process(samples, publish);
    if (!warm) decoder->finish(publish);
    decodeCpu += cpuSeconds() - before;
    audioSeconds += static_cast<double>(samples.size()) / 16000;
    if (warm) {
      // Recordings are separate sentences: let the decoder hear the end of this one.
      const std::vector<int16_t> silence(16000, 0);
      decoder->process(silence, publish);
    }
    const double rate = test::wordErrorRate(reference, test::words(text));
    errors += static_cast<size_t>(rate * static_cast<double>(reference.size()) + 0.5);
    referenceWords += reference.size();
    std::printf("%.3f  %s  | %s\n", rate, path.substr(path.rfind('/') + 1).c_str(), text.c_str());
  }
  std::printf("WER %.1f%% (%zu/%zu)  decode RTF %.3f  load %.2f s  RSS after load %.0f MB\n",
              100.0 * static_cast<double>(errors) / static_cast<double>(referenceWords), errors,
              referenceWords, decodeCpu / audioSeconds, loadSeconds, static_cast<double>(loadedKiB) / 1024);
  return 0;
}
