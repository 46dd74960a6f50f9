// `listen --file` end to end: the real binary, engine, model and decoders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/events.h"
#include "support/process.h"
#include "support/speech_data.h"

namespace listener {
namespace {

using nlohmann::json;
using test::Launch;
using test::TempDir;

const std::string kSpeech = test::librivoxClip("0930");  // "he might even have been made amiable himself"

void shell(const std::string& command) {
  ASSERT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
}

struct Transcript {
  std::vector<json> events;
  int status = -1;
  std::string err;
  std::vector<std::string> lines;
  std::string finals() const { return test::finalTexts(lines); }
};

Transcript transcriptOf(const test::Outcome& outcome) {
  Transcript run{{}, outcome.status, outcome.err, outcome.lines()};
  for (const auto& line : run.lines) run.events.push_back(json::parse(line));
  EXPECT_FALSE(outcome.timedOut);
  return run;
}

Transcript listenTo(const std::string& path, const std::optional<std::string>& workdir = std::nullopt) {
  return transcriptOf(
      test::runProgram(Launch{.argv = {test::listenBinary(), "--file", path}, .workdir = workdir}));
}

class FileModeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path() + "/";
    const std::string in = "ffmpeg -nostdin -y -i " + kSpeech + " ";
    shell(in + "-ar 44100 -ac 2 " + d + "stereo44.wav");
    shell(in + "-ar 48000 -c:a pcm_f32le " + d + "float48.wav");
    shell(in + d + "speech.flac");
    shell(in + "-b:a 128k " + d + "speech.mp3");
    shell(in + "-c:a libvorbis " + d + "speech.ogg");
    shell(in + "-c:a libopus -b:a 32k " + d + "speech.opus");
    shell(in + "-c:a aac -b:a 64k " + d + "speech.m4a");
    shell("cp " + kSpeech + " " + d + "speech.wav");
    // A header and no samples; a file cut in half; a text file named .wav.
    shell("sox -n -r 16000 -c 1 -b 16 " + d + "nosamples.wav trim 0 0");
    shell("head -c 40000 " + kSpeech + " > " + d + "truncated.wav");
    shell("head -c 6000 " + d + "speech.mp3 > " + d + "truncated.mp3");
    std::ofstream(d + "notes.wav") << "these are my notes, not audio\n";
    std::ofstream(d + "empty.wav");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string at(const std::string& name) { return dir_->path() + "/" + name; }
  static TempDir* dir_;
};
TempDir* FileModeE2E::dir_ = nullptr;

TEST_F(FileModeE2E, EveryCommonFormatGivesTheSameWords) {
  const auto reference = test::words(listenTo(kSpeech).finals());
  ASSERT_LT(test::wordErrorRate(test::words("he might even have been made amiable himself"), reference), 0.2);
  for (const auto* name : {"speech.wav", "stereo44.wav", "float48.wav", "speech.flac", "speech.mp3",
                           "speech.ogg", "speech.opus", "speech.m4a"}) {
    SCOPED_TRACE(name);
    const Transcript run = listenTo(at(name));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.front(), json({{"type", "ready"}}));
    EXPECT_EQ(run.events.back().at("type"), "final");
    // Lossy codecs may change a word or split one in two, no more.
    EXPECT_LE(test::wordErrorRate(reference, test::words(run.finals())), 0.25) << run.finals();
  }
}

TEST_F(FileModeE2E, UnreadableFilesAreReportedWithTheirPathAsGiven) {
  // A listening socket that must never see a connection.
  const test::LoopbackSocket server(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x.wav";

  struct Case {
    std::string path;
    std::optional<std::string> workdir;
    std::string message;  // after "Couldn't read " + path + ": "
  };
  const Case cases[] = {
      {at("missing.wav"), {}, "No such file or directory"},
      {dir_->path(), {}, "Is a directory"},
      {at("empty.wav"), {}, "Invalid data found when processing input"},
      {at("notes.wav"), {}, "Invalid data found when processing input"},
      {"", {}, "No such file or directory"},
      {url, {}, "No such file or directory"},
      {"missing.wav", dir_->path(), "No such file or directory"},
      {"/dev/zero", {}, "Not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Transcript run = listenTo(c.path, c.workdir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0], json({{"type", "error"}, {"message", "Couldn't read " + c.path + ": " + c.message}}));
  }
  EXPECT_LT(accept(server.fd(), nullptr, nullptr), 0);  // nobody connected

  // A relative path that exists is read from the working directory.
  const Transcript relative = listenTo("speech.flac", dir_->path());
  EXPECT_EQ(relative.status, 0);
  EXPECT_FALSE(relative.finals().empty());

  // A path that is not valid UTF-8 still gets its line, with U+FFFD in place.
  const Transcript invalid = listenTo("/tmp/no\xFFsuch.wav");
  ASSERT_EQ(invalid.events.size(), 1u);
  EXPECT_EQ(invalid.events[0].at("message"),
            "Couldn't read /tmp/no\xEF\xBF\xBDsuch.wav: No such file or directory");
}

TEST_F(FileModeE2E, FilesWithLittleOrNoAudioEndCleanly) {
  const Transcript none = listenTo(at("nosamples.wav"));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "");
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.events[0], json({{"type", "ready"}}));

  for (const auto* name : {"truncated.wav", "truncated.mp3"}) {
    SCOPED_TRACE(name);
    const Transcript run = listenTo(at(name));
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events[0], json({{"type", "ready"}}));
    // What was there is transcribed, or the damage is reported.
    if (run.status == 1) {
      EXPECT_EQ(run.events.back().at("type"), "error");
    } else {
      EXPECT_EQ(run.status, 0);
    }
  }
}

// Where speech begins in a 16 kHz recording: the first 10 ms whose level
// reaches a tenth of the loudest 10 ms.
double speechOnset(const std::vector<int16_t>& samples) {
  std::vector<double> levels;
  for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double sum = 0;
    for (size_t i = at; i < at + 160; ++i) sum += double(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / 160));
  }
  const double loudest = *std::max_element(levels.begin(), levels.end());
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= loudest / 10) return static_cast<double>(i) / 100;
  }
  return 0;
}

TEST_F(FileModeE2E, UtterancesBetweenSilencesGetOneFinalEachAtTheirStart) {
  // Three sentences with quiet room noise between them.
  const std::vector<std::string> clips = {test::librivoxClip("0880"), test::librivoxClip("0920"), test::librivoxClip("0930")};
  const std::string gap = at("gap.wav");
  shell("sox -R -n -r 16000 -c 1 -b 16 " + gap + " synth 2.5 whitenoise vol 0.002");
  std::string command = "sox " + gap;
  std::vector<double> onsets;
  double offset = 2.5;
  for (const auto& clip : clips) {
    const auto samples = test::readWavSamples(clip);
    onsets.push_back(offset + speechOnset(samples));
    offset += static_cast<double>(samples.size()) / 16000 + 2.5;
    command += " " + clip + " " + gap;
  }
  shell(command + " " + at("three.wav"));

  const Transcript run = listenTo(at("three.wav"));
  EXPECT_EQ(run.status, 0);
  std::vector<double> starts;
  for (const auto& e : run.events) {
    if (e.at("type") == "final") starts.push_back(e.at("at").get<double>());
  }
  ASSERT_EQ(starts.size(), onsets.size()) << run.finals();
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], onsets[i], 0.3) << i;
}

std::vector<std::pair<std::string, double>> finalsWithTimes(const Transcript& run) {
  std::vector<std::pair<std::string, double>> finals;
  for (const auto& e : run.events) {
    if (e.at("type") == "final") finals.emplace_back(e.at("text"), e.at("at").get<double>());
  }
  return finals;
}

// Words said alone by a person (a children's game's recordings), after a
// second of silence: the language model, made from sentences, may mishear a
// word but must not invent words around it ("eye" as "all i see"), and a
// word's first final starts where its speech does, not before the silence ends.
TEST_F(FileModeE2E, WordsSaidAloneGetNoInventedWords) {
  std::vector<std::string> names;
  std::vector<double> onsets;
  std::vector<Launch> launches;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ktuberling/sounds/en/")) {
    if (entry.path().extension() != ".ogg") continue;
    const std::string padded = at("alone-" + std::to_string(names.size()) + ".wav");
    shell("ffmpeg -nostdin -y -i " + entry.path().string() + " -ar 16000 -ac 1 " + at("word.wav") + " && sox " +
          at("word.wav") + " " + padded + " pad 1 0");
    names.push_back(entry.path().string());
    onsets.push_back(speechOnset(test::readWavSamples(padded)));
    launches.push_back(Launch{.argv = {test::listenBinary(), "--file", padded}});
  }
  ASSERT_GT(names.size(), 50u);
  const auto outcomes = test::runPrograms(launches);
  size_t heard = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Transcript run = transcriptOf(outcomes[i]);
    EXPECT_EQ(run.status, 0);
    const auto finals = finalsWithTimes(run);
    for (const auto& [text, start] : finals) {
      heard += test::words(text).size();
      EXPECT_GE(start, 0.7) << text;
    }
    if (!finals.empty()) {
      EXPECT_LE(finals.front().second, onsets[i] + 0.3) << finals.front().first;
    }
  }
  // Measured: 95 words for 72 recordings; 111 when a short utterance's words
  // were the search's own.
  EXPECT_LE(heard, names.size() * 14 / 10);
}

// A file long enough to be cut at its pauses and decoded on every core: the
// events come as one decoder's would, in order and on the file's timeline,
// with its words. Under `taskset -c 0` the listener has one core, so one decoder.
TEST_F(FileModeE2E, AFileDecodedOnSeveralCoresKeepsTheOrderTimesAndWordsOfOneDecoder) {
  const std::string gap = at("long-gap.wav");
  shell("sox -R -n -r 16000 -c 1 -b 16 " + gap + " synth 11 whitenoise vol 0.002");
  std::string command = "sox";
  std::string reference;
  std::vector<std::pair<double, double>> spans;  // where each clip's speech is
  double offset = 0;
  for (const auto& recording : test::librivox()) {
    const auto samples = test::readWavSamples(recording.path);
    const double seconds = static_cast<double>(samples.size()) / 16000;
    spans.emplace_back(offset + speechOnset(samples), offset + seconds);
    offset += seconds + 11;
    command += " " + recording.path + " " + gap;
    reference += recording.transcript + " ";
  }
  shell(command + " " + at("long.wav"));

  const auto check = [&](const std::vector<std::string>& prefix) -> double {
    auto argv = prefix;
    argv.insert(argv.end(), {test::listenBinary(), "--file", at("long.wav")});
    const auto outcome = test::runProgram(Launch{.argv = argv});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    std::vector<size_t> heard(spans.size(), 0);
    double last = -1;
    for (const auto& line : outcome.lines()) {
      const auto event = json::parse(line);
      if (event.at("type") != "final") continue;
      const double start = event.at("at").get<double>();
      EXPECT_GT(start, last) << line;
      last = start;
      // Each final starts within a clip's speech, never in a gap.
      const auto clip = std::find_if(spans.begin(), spans.end(), [&](const auto& span) {
        return start > span.first - 0.5 && start < span.second;
      });
      EXPECT_NE(clip, spans.end()) << line;
      if (clip != spans.end()) ++heard[static_cast<size_t>(clip - spans.begin())];
    }
    for (size_t i = 0; i < heard.size(); ++i) EXPECT_GE(heard[i], 1u) << "clip " << i;
    return test::wordErrorRate(test::words(reference), test::words(test::finalTexts(outcome.lines())));
  };
  const double severalCores = check({});
  const double oneCore = check({"/usr/bin/taskset", "-c", "0"});
  // A decoder that starts at a pause lacks what one decoder learned of the
  // noise before it: a word may differ, no more.
  EXPECT_LE(severalCores, oneCore + 0.05);
  EXPECT_LT(severalCores, 0.41);
}

TEST_F(FileModeE2E, AnyChannelCountGivesTheWordsOfTheMonoFile) {
  const Transcript mono = listenTo(kSpeech);
  ASSERT_FALSE(finalsWithTimes(mono).empty());
  // The same speech on every channel: mixed down, it is the mono file again,
  // to the sample.
  for (const int channels : {2, 9, 10, 16, 24, 64}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const std::string path = at("channels" + std::to_string(channels) + ".wav");
    shell("sox " + kSpeech + " -c " + std::to_string(channels) + " " + path);
    const Transcript run = listenTo(path);
    EXPECT_EQ(run.status, 0) << (run.events.empty() ? "" : run.events.back().dump());
    EXPECT_EQ(finalsWithTimes(run), finalsWithTimes(mono));
  }
}

TEST_F(FileModeE2E, AChangeOfFormatOrADamagedStretchMidFileKeepsEveryWord) {
  const std::string first = test::librivoxClip("0920");
  const auto expected = test::words(listenTo(first).finals() + listenTo(kSpeech).finals());
  const std::string d = dir_->path() + "/";
  // Two MP3 files end to end (the second's header lands mid-stream, and its
  // rate differs), and a chained Ogg file whose second part has another rate.
  shell("ffmpeg -nostdin -y -i " + first + " -ar 44100 " + d + "part1.mp3");
  shell("ffmpeg -nostdin -y -i " + kSpeech + " -ar 22050 " + d + "part2.mp3");
  shell("cat " + d + "part1.mp3 " + d + "part2.mp3 > " + d + "joined.mp3");
  shell("ffmpeg -nostdin -y -i " + first + " -ar 44100 -c:a libvorbis " + d + "part1.ogg");
  shell("ffmpeg -nostdin -y -i " + kSpeech + " -ar 22050 -c:a libvorbis " + d + "part2.ogg");
  shell("cat " + d + "part1.ogg " + d + "part2.ogg > " + d + "chained.ogg");
  for (const auto* name : {"joined.mp3", "chained.ogg"}) {
    SCOPED_TRACE(name);
    const Transcript run = listenTo(at(name));
    EXPECT_EQ(run.status, 0) << (run.events.empty() ? "" : run.events.back().dump());
    EXPECT_LE(test::wordErrorRate(expected, test::words(run.finals())), 0.25) << run.finals();
    // The second part is on the file's timeline, after the first (to within
    // the model's timestamps, 20 ms apart).
    const auto finals = finalsWithTimes(run);
    ASSERT_GE(finals.size(), 2u);
    EXPECT_GT(finals.back().second, static_cast<double>(test::readWavSamples(first).size()) / 16000 - 0.3);
  }
}

TEST_F(FileModeE2E, AFileThatTurnsToGarbageEndsWithTheFinalsOfWhatWasHeardThenTheError) {
  // Speech, then quiet, in an m4a file whose packets from second 6 on are
  // overwritten with random bytes: the decoder rejects one after another.
  const std::string d = dir_->path() + "/";
  shell("sox " + kSpeech + " " + d + "padded.wav pad 0 20");
  shell("ffmpeg -nostdin -y -i " + d + "padded.wav -c:a aac -movflags +faststart " + d + "garbled.m4a");
  FILE* probe = popen(("ffprobe -v error -select_streams a -show_entries packet=pts_time,pos -of csv=p=0 " + d +
                       "garbled.m4a | awk -F, '$1 > 6 {print $2; exit}'")
                          .c_str(),
                      "r");
  ASSERT_NE(probe, nullptr);
  long from = 0;
  ASSERT_EQ(fscanf(probe, "%ld", &from), 1);
  pclose(probe);
  {
    std::fstream file(d + "garbled.m4a", std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const long size = static_cast<long>(file.tellg());
    ASSERT_GT(size, from);
    file.seekp(from);
    uint32_t state = 12345;
    for (long i = from; i < size; ++i) {
      state = state * 1103515245 + 12345;
      file.put(static_cast<char>(state >> 16));
    }
  }
  const Transcript run = listenTo(d + "garbled.m4a");
  EXPECT_EQ(run.status, 1);
  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events.front(), json({{"type", "ready"}}));
  EXPECT_EQ(run.events.back().at("type"), "error");
  EXPECT_EQ(run.events.back().at("message").get<std::string>().rfind("Couldn't read " + d + "garbled.m4a: ", 0), 0u);
  EXPECT_LE(test::wordErrorRate(test::words(listenTo(kSpeech).finals()), test::words(run.finals())), 0.25)
      << run.finals();
}

}  // namespace
}  // namespace listener
