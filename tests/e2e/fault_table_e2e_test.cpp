// The listener under faults and bad input: one table, the real binary and the
// real parts. Every row checks that each line of standard output is a whole
// JSON event, standard error stays empty, the exit status is the documented
// one, and the run ends within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "support/process.h"
#include "support/pulse_server.h"

namespace listener {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Launch;
using testing::TempDir;

const std::string kClip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav";

struct Row {
  std::string name;
  // Builds the run; may start what it needs (kept alive by the returned holder).
  std::function<Launch(TempDir& scratch, std::shared_ptr<void>& keep)> launch;
  int status;                                // the exit status expected
  std::optional<std::string> lastLine;       // the exact last line, if it matters
  std::optional<std::string> messagePrefix;  // the last line is an error starting so
  bool wantsReady = false;                   // "ready" must be the first line
};

Launch shell(const std::string& script, std::map<std::string, std::optional<std::string>> env = {}) {
  return Launch{.argv = {"/bin/bash", "-c", script}, .env = std::move(env)};
}

std::map<std::string, std::optional<std::string>> hiddenModel(const TempDir& scratch) {
  // No model in the data folders, none in the store, and no way to fetch one.
  return {{"XDG_DATA_DIRS", scratch / "empty"},
          {"XDG_DATA_HOME", scratch / "data"},
          {"https_proxy", "http://127.0.0.1:9"},
          {"HTTPS_PROXY", "http://127.0.0.1:9"}};
}

void checkRun(const Row& row, const testing::Outcome& outcome) {
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, row.status);
  const auto lines = outcome.lines();
  for (const auto& line : lines) {
    const auto event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    EXPECT_TRUE(event.contains("type")) << line;
  }
  if (!outcome.out.empty()) {
    EXPECT_EQ(outcome.out.back(), '\n');
  }
  if (row.wantsReady) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"type":"ready"})");
  }
  if (row.lastLine) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), *row.lastLine);
  }
  if (row.messagePrefix) {
    ASSERT_FALSE(lines.empty());
    const auto event = json::parse(lines.back());
    EXPECT_EQ(event.value("type", ""), "error");
    EXPECT_EQ(event.value("message", "").rfind(*row.messagePrefix, 0), 0u) << lines.back();
  }
}

TEST(FaultTableE2E, EveryFaultEndsCleanly) {
  const std::string listen = testing::listenBinary();
  const auto live = [](TempDir&, std::shared_ptr<void>& keep) {
    auto server = std::make_shared<testing::PulseServer>(16000, 1);
    keep = server;
    return server;
  };
  const std::vector<Row> rows = {
      // Standard output.
      {"reader closes standard output after ready",
       [&](TempDir& s, std::shared_ptr<void>& keep) {
         auto server = live(s, keep);
         server->speak(kClip, 0.5);
         auto l = shell("(sleep 6) | '" + listen + "' | head -n 1 >/dev/null; exit ${PIPESTATUS[1]}",
                        server->clientEnv());
         return l;
       },
       0},
      {"standard output is /dev/full",
       [&](TempDir&, std::shared_ptr<void>&) { return shell("'" + listen + "' --file " + kClip + " >/dev/full"); }, 0},
      {"descriptors 0, 1 and 2 closed",
       [&](TempDir&, std::shared_ptr<void>&) {
         return shell("'" + listen + "' --file " + kClip + " <&- >&- 2>&-");
       },
       0},
      {"standard error closed, output still whole",
       [&](TempDir&, std::shared_ptr<void>&) { return shell("'" + listen + "' --file /nonexistent 2>&-"); }, 1,
       R"({"type":"error","message":"Couldn't read \/nonexistent: No such file or directory"})"},
      // Standard input.
      {"end of file before ready",
       [&](TempDir& s, std::shared_ptr<void>& keep) {
         auto server = live(s, keep);
         return Launch{.argv = {listen}, .env = server->clientEnv()};
       },
       0, R"({"type":"ready"})", std::nullopt, true},
      {"end of file mid-speech",
       [&](TempDir& s, std::shared_ptr<void>& keep) {
         auto server = live(s, keep);
         server->speak(kClip, 0.5);
         return Launch{.argv = {listen}, .env = server->clientEnv(), .input = std::nullopt,
                       .closeInputAfter = std::chrono::milliseconds(2000)};
       },
       0, std::nullopt, std::nullopt, true},
      {"a directory as standard input",
       [&](TempDir& s, std::shared_ptr<void>& keep) {
         auto server = live(s, keep);
         return shell("'" + listen + "' < /", server->clientEnv());
       },
       0, R"({"type":"ready"})", std::nullopt, true},
      {"endless input for ten seconds",
       [&](TempDir& s, std::shared_ptr<void>& keep) {
         auto server = live(s, keep);
         return shell("timeout 10 yes | '" + listen + "'", server->clientEnv());
       },
       0, std::nullopt, std::nullopt, true},
      // Audio files.
      {"a FIFO with no writer",
       [&](TempDir& s, std::shared_ptr<void>&) {
         mkfifo((s / "fifo.wav").c_str(), 0600);
         return Launch{.argv = {listen, "--file", s / "fifo.wav"}};
       },
       1, std::nullopt, "Couldn't read "},
      {"/dev/zero", [&](TempDir&, std::shared_ptr<void>&) { return Launch{.argv = {listen, "--file", "/dev/zero"}}; },
       1, R"({"type":"error","message":"Couldn't read \/dev\/zero: Not a regular file"})"},
      // Sound server.
      {"no sound server",
       [&](TempDir& s, std::shared_ptr<void>&) {
         return Launch{.argv = {listen}, .env = {{"PULSE_SERVER", "unix:" + (s / "none")}, {"HOME", s.path()}},
                       .input = std::nullopt, .closeInputAfter = std::chrono::milliseconds(5000)};
       },
       1, R"({"type":"error","message":"No microphone."})"},
      {"the source unloaded mid-call",
       [&](TempDir& s, std::shared_ptr<void>& keep) {
         auto server = live(s, keep);
         server->speak(kClip, 0.5);
         auto env = server->clientEnv();
         return shell("(sleep 2; pactl unload-module module-pipe-source; sleep 2) | '" + listen + "'", env);
       },
       0, std::nullopt, std::nullopt, true},
      // Model store.
      {"model missing and the download failing",
       [&](TempDir& s, std::shared_ptr<void>&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = hiddenModel(s)};
       },
       1, std::nullopt, "Couldn't get the speech model: "},
      {"no folder for the store",
       [&](TempDir& s, std::shared_ptr<void>&) {
         auto env = hiddenModel(s);
         env["XDG_DATA_HOME"] = "relative/data";
         env["HOME"] = std::nullopt;
         return Launch{.argv = {listen, "--file", kClip}, .env = env};
       },
       1, R"({"type":"error","message":"Couldn't get the speech model: No folder for speech models: neither XDG_DATA_HOME nor HOME names one."})"},
      {"a read-only store",
       [&](TempDir& s, std::shared_ptr<void>&) {
         fs::create_directories(s / "data");
         auto env = hiddenModel(s);
         env["XDG_DATA_HOME"] = "/proc/self";  // not writable, even by root
         return Launch{.argv = {listen, "--file", kClip}, .env = env};
       },
       1, std::nullopt, "Couldn't get the speech model: Couldn't create "},
      {"an installed model with one file cut short",
       [&](TempDir& s, std::shared_ptr<void>&) {
         const auto model = fs::path(s / "data") / "listen/models/en-us";
         fs::create_directories(model);
         fs::copy("/usr/share/pocketsphinx/model/en-us", model, fs::copy_options::recursive);
         fs::resize_file(model / "en-us.lm.bin", 1000);
         return Launch{.argv = {listen, "--file", kClip}, .env = hiddenModel(s)};
       },
       1, std::nullopt, "Couldn't get the speech model: "},
      // Environment.
      {"LANG=C", [&](TempDir&, std::shared_ptr<void>&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = {{"LANG", "C"}, {"LC_ALL", std::nullopt}}};
       }, 0, std::nullopt, std::nullopt, true},
      {"a German locale",
       [&](TempDir&, std::shared_ptr<void>&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}}};
       },
       0, std::nullopt, std::nullopt, true},
      {"a locale with path characters",
       [&](TempDir&, std::shared_ptr<void>&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = {{"LC_ALL", "../../x"}}};
       },
       0, std::nullopt, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    fs::create_directories(scratch / "empty");
    std::shared_ptr<void> keep;
    Launch launch = row.launch(scratch, keep);
    launch.timeout = std::chrono::milliseconds(60000);
    const auto outcome = testing::runProgram(launch);
    checkRun(row, outcome);
    // No install was left half done.
    if (fs::exists(scratch / "data/listen/models")) {
      for (const auto& item : fs::directory_iterator(scratch / "data/listen/models")) {
        EXPECT_NE(item.path().filename().string().rfind(".partial-", 0), 0u) << item.path();
      }
    }
  }
}

TEST(FaultTableE2E, DamagedAudioFilesEndInAnErrorOrATranscript) {
  TempDir dir;
  const std::string d = dir.path() + "/";
  const std::string in = "ffmpeg -nostdin -loglevel quiet -y -i " + kClip + " ";
  ASSERT_EQ(std::system((in + d + "a.flac && " + in + d + "a.mp3 && " + in + "-c:a libvorbis " + d +
                         "a.ogg && " + in + "-c:a aac " + d + "a.m4a && cp " + kClip + " " + d + "a.wav")
                            .c_str()),
            0);
  std::mt19937 random(20261216);
  int runs = 0;
  for (const auto* name : {"a.wav", "a.flac", "a.mp3", "a.ogg", "a.m4a"}) {
    std::ifstream original(d + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    for (int mutation = 0; mutation < 12; ++mutation) {
      std::string damaged = bytes;
      const char* kind;
      if (mutation < 4) {
        kind = "truncated";
        damaged.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random));
      } else if (mutation < 10) {
        kind = "bit flips";
        // Mostly in the header and the first packets, where they do most harm.
        const size_t span = mutation % 2 == 0 ? std::min<size_t>(bytes.size(), 4096) : bytes.size();
        for (int i = 0; i < 1 + mutation * 3; ++i) {
          damaged[std::uniform_int_distribution<size_t>(0, span - 1)(random)] ^=
              static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(random));
        }
      } else {
        kind = "random bytes";
        const size_t from = std::uniform_int_distribution<size_t>(0, bytes.size() / 2)(random);
        for (size_t i = from; i < std::min(bytes.size(), from + 2000); ++i) {
          damaged[i] = static_cast<char>(random());
        }
      }
      const std::string path = d + "damaged-" + std::to_string(mutation) + "-" + name;
      std::ofstream(path, std::ios::binary) << damaged;
      SCOPED_TRACE(std::string(name) + ", " + kind + " " + std::to_string(mutation));
      const auto outcome = testing::runProgram(
          Launch{.argv = {testing::listenBinary(), "--file", path}, .timeout = std::chrono::milliseconds(60000)});
      ++runs;
      EXPECT_FALSE(outcome.timedOut);
      EXPECT_EQ(outcome.signal, 0);
      EXPECT_EQ(outcome.err, "");
      const auto lines = outcome.lines();
      ASSERT_FALSE(lines.empty());
      for (const auto& line : lines) ASSERT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
      if (outcome.status == 1) {
        EXPECT_EQ(json::parse(lines.back()).value("type", ""), "error");
      } else {
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(lines.front(), R"({"type":"ready"})");
      }
    }
  }
  EXPECT_EQ(runs, 60);
}

}  // namespace
}  // namespace listener
