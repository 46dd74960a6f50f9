// Decodes recordings as `listen --file` does, with the neural recognizer's
// model loaded once for all of them: the tool for trying its settings on a
// half of the corpus in minutes rather than a process per recording.
//
//   whisper_bench MODEL_FOLDER [--jobs N] [--beam N] [--short-window F] [--no-context]
//                 [--pause SECONDS] [--pad SECONDS] [--loud DB] < paths
//
// Reads one path a line (anything after a tab is ignored), decodes each file
// through the listener's own file reader, converter, detector and analyzer,
// N files at a time, and writes one JSON line a file: {"path", "text"} (
// its finals joined), in input order.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/ffmpeg_audio_file.h"
#include "platform/speech/energy_detector.h"
#include "platform/speech/engine_analyzer.h"
#include "platform/speech/whisper/whisper_engine.h"

using namespace listener;

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: whisper_bench MODEL_FOLDER [options] < paths\n";
    return 2;
  }
  const std::string folder = argv[1];
  whisper::DecodingOptions options = whisper::fileDecoding();
  EnergyDetectorSettings detection;
  size_t jobs = std::thread::hardware_concurrency();
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << flag << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "--jobs") {
      jobs = std::stoul(value());
    } else if (flag == "--beam") {
      options.beamSize = std::stoi(value());
    } else if (flag == "--short-window") {
      options.shortWindow = std::stof(value());
    } else if (flag == "--certain-no-speech") {
      options.certainNoSpeech = std::stof(value());
    } else if (flag == "--no-context") {
      options.conditionOnPreviousText = false;
    } else if (flag == "--pause") {
      detection.pauseSeconds = std::stod(value());
    } else if (flag == "--pad") {
      detection.padSeconds = std::stod(value());
    } else if (flag == "--loud") {
      detection.loudAboveFloor = std::stod(value());
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  auto loaded = whisper::WhisperEngine::load(folder, options);
  if (!loaded.ok()) {
    std::cerr << loaded.error().description << "\n";
    return 1;
  }
  const std::shared_ptr<const SpeechEngine> engine = loaded.value();

  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) paths.push_back(line.substr(0, line.find('\t')));
  }
  std::vector<std::string> lines(paths.size());
  std::atomic<size_t> nextPath{0};
  const auto work = [&] {
    for (size_t i; (i = nextPath++) < paths.size();) {
      auto transcriber = std::make_shared<SpeechTranscriber>(Locale{"en_US"}, TranscriptionOptions{},
                                                             ReportingOptions{}, AttributeOptions{});
      EngineAnalyzer analyzer(
          transcriber, [&] { return Result<std::shared_ptr<const SpeechEngine>>(engine); },
          [&](const SpeechEngine& e, Listening) -> std::unique_ptr<VoiceActivityDetector> {
            EnergyDetectorSettings settings = detection;
            settings.sampleRate = e.sampleRate();
            settings.longest = e.longestUtterance();
            return std::make_unique<EnergyDetector>(settings);
          });
      std::string text, error;
      std::thread reader([&] {
        while (true) {
          auto item = transcriber->results().next();
          if (const auto* result = std::get_if<TranscriberResult>(&item)) {
            if (result->isFinal) text += (text.empty() ? "" : " ") + result->text;
            continue;
          }
          return;
        }
      });
      auto file = openFfmpegAudioFile(paths[i]);
      if (!file.ok()) {
        error = file.error().description;
        analyzer.cancelAndFinishNow();
      } else {
        auto last = analyzer.analyzeSequence(*file.value());
        if (!last.ok()) {
          error = last.error().description;
        } else if (last.value()) {
          (void)analyzer.finalizeAndFinish(*last.value());
        } else {
          analyzer.cancelAndFinishNow();
        }
      }
      reader.join();
      lines[i] = "{\"path\":" + jsonString(paths[i]) + ",\"text\":" + jsonString(text) +
                 (error.empty() ? "" : ",\"error\":" + jsonString(error)) + "}";
    }
  };
  std::vector<std::thread> threads;
  for (size_t j = 0; j < std::max<size_t>(1, jobs); ++j) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  for (const auto& line : lines) std::cout << line << "\n";
  return 0;
}
