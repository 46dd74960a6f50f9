// The listener under faults and bad input: one table, the real binary and the
// real parts. Every row checks that each line of standard output is a whole
// JSON event, standard error stays empty, the exit status is the documented
// one, the run ends within its bound and no half-installed model is left.
// Rows that download the model run the listener in a namespace where the
// catalogue's address is served from this machine (support/model_host.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "support/events.h"
#include "support/model_host.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/speech_data.h"

namespace listener {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::finalTexts;
using test::Launch;
using test::storeContents;
using test::TempDir;

const std::string kClip = test::librivoxClip("0930");
const std::string kGetModel = "Couldn't get the speech model: ";
// The neural recognizer's model: its folder in a store, and the copy of its
// files the tests have (scripts/models).
const std::string kFileModel = "whisper-tiny.en";
const std::string kFileModelCopy = std::string(LISTEN_SOURCE_DIR) + "/.models/whisper-tiny.en";

// What a row's run leaves alive until its checks are done: servers, mounts.
using Keep = std::vector<std::shared_ptr<void>>;

struct Row {
  std::string name;
  // Builds the run; may start what it needs and keep it in `keep`.
  std::function<Launch(TempDir& scratch, Keep& keep)> launch;
  int status;                                // the exit status expected
  std::optional<std::string> lastLine;       // the exact last line, if it matters
  std::optional<std::string> messagePrefix;  // the last line is an error starting so
  bool wantsReady = false;                   // "ready" must be the first line
  bool downloads = false;                    // needs the model host
  std::function<void(const TempDir& scratch, const test::Outcome&)> after = nullptr;  // checks of its own
  std::optional<std::chrono::milliseconds> timeout;  // a bound of its own in place of kRowTimeout
};

Launch shell(const std::string& script, std::map<std::string, std::optional<std::string>> env = {}) {
  return Launch{.argv = {"/bin/bash", "-c", script}, .env = std::move(env)};
}

std::map<std::string, std::optional<std::string>> hiddenModel(const TempDir& scratch) {
  // No model in the data folders, none in the store, and no way to fetch one.
  return {{"XDG_DATA_DIRS", scratch / "empty"},
          {"XDG_DATA_HOME", scratch / "data"},
          {"XDG_CACHE_HOME", scratch / "cache"},
          {"https_proxy", "http://127.0.0.1:9"},
          {"HTTPS_PROXY", "http://127.0.0.1:9"}};
}

std::map<std::string, std::optional<std::string>> hostedModel(const TempDir& scratch) {
  // No model in the data folders, none in the store, and the model host
  // reached directly.
  auto env = hiddenModel(scratch);
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env[proxy] = std::nullopt;
  return env;
}

// The listener with an empty store, inside a model host answering `mode`.
Launch fromModelHost(TempDir& s, Keep& keep, const std::string& mode, const std::string& certificateHost = "") {
  auto host = std::make_shared<test::ModelHost>(certificateHost);
  host->answer(mode);
  keep.push_back(host);
  return host->inside(Launch{.argv = {test::listenBinary(), "--file", kClip}, .env = hostedModel(s)});
}

// A server on the Unix socket `path` that accepts every connection and
// holds it without a word, until the holder goes.
std::shared_ptr<void> silentServer(const std::string& path) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1])\n"
      "s.listen(8)\n"
      "print('listening', flush=True)\n"
      "held = []\n"
      "while True: held.append(s.accept()[0])\n";
  const auto started = test::startServer({"python3", "-c", script, path});
  auto holder = std::shared_ptr<void>(nullptr, [pid = started.pid](void*) { test::stopProcess(pid); });
  if (started.firstLine != "listening") throw std::runtime_error("the silent server did not start");
  return holder;
}

// A tmpfs of `megabytes` mounted on `folder` until the holder goes.
std::shared_ptr<void> smallDisk(const std::string& folder, int megabytes) {
  fs::create_directories(folder);
  const std::string options = "size=" + std::to_string(megabytes) + "m";
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) throw std::runtime_error("mount tmpfs");
  return std::shared_ptr<void>(nullptr, [folder](void*) { umount2(folder.c_str(), MNT_DETACH); });
}

// A copy of the model in `folder`, with `file` overwritten by random bytes of
// its own size: the sizes all match, the content does not.
void damagedModelCopy(const fs::path& folder, const std::string& file) {
  fs::create_directories(folder);
  fs::copy(kFileModelCopy, folder, fs::copy_options::recursive);
  const auto size = fs::file_size(folder / file);
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  std::ofstream(folder / file, std::ios::binary | std::ios::trunc) << bytes;
}

// A run's environment in which the only model is a system folder's copy, with
// `file` damaged.
std::map<std::string, std::optional<std::string>> damagedSystemModel(const TempDir& scratch, const std::string& file) {
  damagedModelCopy(fs::path(scratch / "system") / "listen/models" / kFileModel, file);
  auto env = hiddenModel(scratch);
  env["XDG_DATA_DIRS"] = scratch / "system";
  return env;
}

// A playlist in `scratch` naming `segment`, a file beside it.
void writePlaylist(const TempDir& scratch, const std::string& segment) {
  std::ofstream(scratch / "list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n"
                                       << segment << "\n#EXT-X-ENDLIST\n";
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stores a row's listener may have used.
std::vector<fs::path> stores(const TempDir& scratch) {
  return {fs::path(scratch / "data") / "listen/models", fs::path(scratch / "home") / ".local/share/listen/models"};
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine (up to 256 MB), so there
// resident memory shows nothing of how the listener's own memory grows.
constexpr bool kMemoryIsMeasurable = false;
// It also decodes a few times slower: a row of 2000 seconds of audio, on one
// core, took longer than the 90 seconds a row has without it.
constexpr std::chrono::milliseconds kRowTimeout{300000};
#else
constexpr bool kMemoryIsMeasurable = true;
// Time enough for every row's audio; a row that hangs is stopped then.
constexpr std::chrono::milliseconds kRowTimeout{90000};
#endif

// A file's command line run on the first `count` cores this test may use,
// hence with as many decoders at most: a memory bound is then the reading's
// and the decoders' own, not the number of cores of the machine (each further
// decoder adds its model).
std::vector<std::string> onCores(std::vector<std::string> argv, int count = 1) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::string chosen;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
      if (!CPU_ISSET(cpu, &cpus)) continue;
      chosen += (chosen.empty() ? "" : ",") + std::to_string(cpu);
      --count;
    }
  }
  argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", chosen.empty() ? "0" : chosen});
  return argv;
}

double clipSeconds() { return static_cast<double>(test::readWavSamples(kClip).size()) / 16000; }

// Waits (at most 30 s) until a client records from the sound server that
// PULSE_SERVER names: the listener, whose start takes longer on a loaded
// machine or under the sanitizers.
const std::string kUntilRecording =
    "for i in $(seq 600); do pactl list short source-outputs 2>/dev/null | grep -q . && break; sleep 0.05; done; ";

// The resident memory of process $p now, in KiB.
const std::string kResidentKiB = "awk '/^VmRSS/ {print $2}' /proc/$p/status";

// The line's "at" is digits, optionally a point and digits, whatever the locale.
bool isPlainDecimalTime(const std::string& line) {
  const auto at = line.find(R"("at":)");
  if (at == std::string::npos) return false;
  size_t i = at + 5;
  const auto digits = [&] {
    const size_t from = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < line.size() && line[i] == '.' && (++i, !digits())) return false;
  return i < line.size() && (line[i] == ',' || line[i] == '}');
}

void checkRun(const Row& row, const test::Outcome& outcome) {
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, row.status);
  const auto lines = outcome.lines();
  for (const auto& line : lines) {
    const auto event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    EXPECT_TRUE(event.contains("type")) << line;
    if (event.contains("at")) {
      EXPECT_TRUE(isPlainDecimalTime(line)) << line;
    }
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

// Standard output as a host's event loop may hand it over: a non-blocking
// pipe, here already full (of whole lines of its own kind) when the listener
// starts, and read only after `seconds`. The listener's own lines are those
// after the filler.
Launch intoAFullNonBlockingPipe(const std::vector<std::string>& listener, double seconds) {
  std::string command;
  for (const auto& word : listener) command += " '" + word + "'";
  return shell("python3 -c 'import fcntl, os, sys\n"
               "fcntl.fcntl(1, 1031, 4096)\n"  // F_SETPIPE_SZ
               "fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)\n"
               "try:\n"
               "  while True: os.write(1, b\"{\\\"type\\\":\\\"filler\\\"}\\n\")\n"
               "except BlockingIOError: pass\n"
               "os.execv(sys.argv[1], sys.argv[1:])'" +
               command + " | { sleep " + std::to_string(seconds) + "; cat; }; exit ${PIPESTATUS[0]}");
}

// The lines of `outcome` that are not the filler of intoAFullNonBlockingPipe.
std::vector<std::string> withoutFiller(const test::Outcome& outcome) {
  std::vector<std::string> lines;
  for (auto& line : outcome.lines()) {
    if (line != R"({"type":"filler"})") lines.push_back(line);
  }
  return lines;
}

// The finals of the clip as a run with nothing in its way writes them.
const std::string& clipFinals() {
  static const std::string finals = finalTexts(test::runProgram({.argv = {test::listenBinary(), "--file", kClip}}).lines());
  return finals;
}

// A file of `tmpfs` filled to its last page.
void fillUp(const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string kibibyte(1024, 'x');
  while (out.write(kibibyte.data(), static_cast<std::streamsize>(kibibyte.size())) && out.flush()) {
  }
}

// Files that claim or hold what is no sound, in holes of a sparse file:
// bytes that take no disk, but that a reader loading them takes in full.
void putLe32(std::ostream& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
}
void putBe32(std::ostream& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.put(static_cast<char>(v >> (8 * i)));
}

// The clip as a WAV whose LIST/INFO chunk, before the sound, holds `items`
// titles of `itemBytes` each.
void writeWavWithInfo(const std::string& path, int items, uint32_t itemBytes) {
  const auto clip = test::readWavSamples(kClip);
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  putLe32(out, 0xfffffff0);
  out << "WAVEfmt ";
  putLe32(out, 16);
  out.write("\x01\x00\x01\x00", 4);
  putLe32(out, 16000), putLe32(out, 32000);
  out.write("\x02\x00\x10\x00", 4);
  out << "LIST";
  putLe32(out, static_cast<uint32_t>(4 + uint64_t{8 + itemBytes} * static_cast<uint64_t>(items)));
  out << "INFO";
  for (int i = 0; i < items; ++i) {
    out << "INAM";
    putLe32(out, itemBytes);
    out.seekp(itemBytes, std::ios::cur);
  }
  out << "data";
  putLe32(out, static_cast<uint32_t>(clip.size() * 2));
  out.write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size() * 2));
}

// The clip as an MP3 after an ID3v2 tag whose picture takes `pictureBytes`.
void writeMp3WithCover(const TempDir& scratch, const std::string& path, uint32_t pictureBytes) {
  const std::string plain = scratch / "plain.mp3";
  const std::string make = "ffmpeg -nostdin -loglevel quiet -i " + kClip + " -write_id3v2 0 '" + plain + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  const std::string body("\0image/jpeg\0\x03\0", 14);
  const uint32_t frame = 10 + static_cast<uint32_t>(body.size()) + pictureBytes;
  std::ofstream out(path, std::ios::binary);
  out << "ID3";
  out.write("\x03\x00\x00", 3);
  for (int shift = 21; shift >= 0; shift -= 7) out.put(static_cast<char>((frame >> shift) & 0x7f));
  out << "APIC";
  putBe32(out, static_cast<uint32_t>(body.size()) + pictureBytes);
  out.write("\0\0", 2);
  out << body;
  out.seekp(pictureBytes, std::ios::cur);
  out << contentOf(plain);
}

// The clip as an M4A whose cover (moov/udta/meta/ilst/covr, the file's last
// box) is a picture grown by `extra` bytes.
void writeM4aWithCover(const TempDir& scratch, const std::string& file, uint32_t extra) {
  const std::string small = scratch / "small.m4a";
  EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel quiet -f lavfi -i color=c=red:s=64x64 -frames:v 1 '" +
                         (scratch / "cover.jpg") + "' && ffmpeg -nostdin -loglevel quiet -i " + kClip + " -i '" +
                         (scratch / "cover.jpg") + "' -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic '" +
                         small + "'")
                            .c_str()),
            0);
  std::string bytes = contentOf(small);
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  const auto grow = [&](size_t at) {
    const uint32_t v = be32(at) + extra;
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * (3 - i)));
  };
  // Down the path of boxes to the cover: each grows, and the cover's data box.
  std::vector<size_t> path;
  size_t from = 0, to = bytes.size();
  for (const std::string name : {"moov", "udta", "meta", "ilst", "covr"}) {
    size_t at = from;
    while (at + 8 <= to && bytes.compare(at + 4, 4, name) != 0) at += be32(at);
    ASSERT_LT(at + 8, to) << name;
    path.push_back(at);
    from = at + 8 + (name == "meta" ? 4 : 0);
    to = at + be32(at);
  }
  ASSERT_EQ(to, bytes.size()) << "the cover is not the file's end";
  path.push_back(path.back() + 8);
  for (const size_t at : path) grow(at);
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  out.seekp(extra - 1, std::ios::cur);
  out.put('\0');
}

TEST(FaultTableE2E, EveryFaultEndsCleanly) {
  const std::string listen = test::listenBinary();
  const auto live = [](Keep& keep) {
    auto server = std::make_shared<test::PulseServer>(16000, 1);
    keep.push_back(server);
    return server;
  };
  // A call stopped by `number` while its speech goes on: the finals of what
  // was heard, then the end, as when standard input closes.
  const auto stoppedMidSpeech = [&](int number) {
    return Row{.name = std::string(strsignal(number)) + " mid-speech",
               .launch = [&, number](TempDir&, Keep& keep) {
                 auto server = live(keep);
                 server->speak(kClip, 0.5);
                 Launch launch{.argv = {listen}, .env = server->clientEnv(), .input = std::nullopt};
                 launch.signals = {{number, [server, seconds = 0.5 + 0.6 * clipSeconds()](const std::string&) {
                                      return server->spokenSeconds() >= seconds;
                                    }}};
                 return launch;
               },
               .status = 0, .wantsReady = true,
               .after = [](const TempDir&, const test::Outcome& outcome) {
                 EXPECT_NE(finalTexts(outcome.lines()), "");
               }};
  };
  const auto installed = [](const std::string& store) {
    return [store](const TempDir& s, const test::Outcome&) {
      EXPECT_EQ(storeContents(s / store), std::vector<std::string>{kFileModel});
    };
  };
  const std::vector<Row> rows = {
      // Standard output.
      {.name = "reader closes standard output after ready",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         server->speak(kClip, 0.5);
         return shell("(sleep 6) | '" + listen + "' | head -n 1 >/dev/null; exit ${PIPESTATUS[1]}",
                      server->clientEnv());
       },
       .status = 0},
      // A line is whole or the stream ends: a descriptor that keeps refusing
      // lines fails the run.
      {.name = "standard output is /dev/full",
       .launch = [&](TempDir&, Keep&) { return shell("'" + listen + "' --file " + kClip + " >/dev/full"); }, .status = 1,
       .after = [](const TempDir&, const test::Outcome& outcome) { EXPECT_EQ(outcome.out, ""); }},
      {.name = "a non-blocking standard output, full when the listener starts",
       .launch = [&](TempDir&, Keep&) { return intoAFullNonBlockingPipe({listen, "--file", kClip}, 3); },
       .status = 0,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         const auto lines = withoutFiller(outcome);
         ASSERT_FALSE(lines.empty());
         EXPECT_EQ(lines.front(), R"({"type":"ready"})");
         EXPECT_EQ(finalTexts(lines), clipFinals());
       }},
      {.name = "standard output on a full disk that gets room again",
       .launch = [&](TempDir& s, Keep& keep) {
         keep.push_back(smallDisk(s / "disk", 1));
         fillUp(s / "disk/filler");
         return shell("'" + listen + "' --file " + kClip + " >'" + (s / "disk/out") + "' & p=$!; sleep 2; rm '" +
                      (s / "disk/filler") + "'; wait $p; status=$?; cat '" + (s / "disk/out") + "'; exit $status");
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) { EXPECT_EQ(finalTexts(outcome.lines()), clipFinals()); }},
      {.name = "standard output on a full disk that stays full",
       .launch = [&](TempDir& s, Keep& keep) {
         keep.push_back(smallDisk(s / "disk", 1));
         fillUp(s / "disk/filler");
         return shell("'" + listen + "' --file " + kClip + " >'" + (s / "disk/out") + "'; status=$?; cat '" +
                      (s / "disk/out") + "'; exit $status");
       },
       .status = 1},
      {.name = "descriptors 0, 1 and 2 closed",
       .launch = [&](TempDir&, Keep&) { return shell("'" + listen + "' --file " + kClip + " <&- >&- 2>&-"); }, .status = 0},
      {.name = "standard output closed",
       .launch = [&](TempDir&, Keep&) { return shell("'" + listen + "' --file " + kClip + " >&-"); }, .status = 0},
      {.name = "standard input closed (live: an end of file at once)",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         return shell("'" + listen + "' <&-", server->clientEnv());
       },
       .status = 0, .lastLine = R"({"type":"ready"})", .wantsReady = true},
      {.name = "standard error closed, output still whole",
       .launch = [&](TempDir&, Keep&) { return shell("'" + listen + "' --file /nonexistent 2>&-"); }, .status = 1,
       .lastLine = R"({"type":"error","message":"Couldn't read \/nonexistent: No such file or directory"})"},
      // Standard input.
      {.name = "end of file before ready",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         return Launch{.argv = {listen}, .env = server->clientEnv()};
       },
       .status = 0, .lastLine = R"({"type":"ready"})", .wantsReady = true},
      {.name = "end of file right after ready",
       .launch = [&](TempDir& s, Keep& keep) {
         auto server = live(keep);
         // The reader closes the listener's input as soon as it has read "ready".
         return shell("mkfifo '" + (s / "in") + "'; '" + listen + "' <'" + (s / "in") +
                          "' | { IFS= read -r first; echo \"$first\"; exec 4>&-; cat; } 4>'" + (s / "in") +
                          "'; exit ${PIPESTATUS[0]}",
                      server->clientEnv());
       },
       .status = 0, .lastLine = R"({"type":"ready"})", .wantsReady = true},
      {.name = "end of file mid-speech",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         server->speak(kClip, 0.5);
         return Launch{.argv = {listen}, .env = server->clientEnv(), .input = std::nullopt,
                       .closeInputAfter = std::chrono::milliseconds(2000)};
       },
       .status = 0, .wantsReady = true},
      {.name = "a directory as standard input",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         return shell("'" + listen + "' < /", server->clientEnv());
       },
       .status = 0, .lastLine = R"({"type":"ready"})", .wantsReady = true},
      {.name = "endless input for a minute, memory flat",
       .launch = [&](TempDir& s, Keep& keep) {
         auto server = live(keep);
         // Resident memory after 10 s and after 55 s of `yes` at full speed.
         return shell("timeout 60 yes | '" + listen + "' & p=$!; sleep 10; " + kResidentKiB + " > '" +
                          (s / "early") + "'; sleep 45; " + kResidentKiB + " > '" + (s / "late") +
                          "'; wait $p",
                      server->clientEnv());
       },
       .status = 0, .lastLine = R"({"type":"ready"})", .wantsReady = true,
       .after = [](const TempDir& s, const test::Outcome&) {
         long early = 0, late = 0;
         std::ifstream(s / "early") >> early;
         std::ifstream(s / "late") >> late;
         ASSERT_GT(early, 0);
         if (kMemoryIsMeasurable) {
           EXPECT_LT(late - early, 8 * 1024) << early << " KiB, then " << late << " KiB";
         }
       }},
      // Signals: the first stops the run as the end of its input does.
      stoppedMidSpeech(SIGTERM),
      stoppedMidSpeech(SIGHUP),
      stoppedMidSpeech(SIGINT),
      {.name = "SIGTERM while a long file is read",
       .launch = [&](TempDir& s, Keep&) {
         // Six minutes of sentences, which one core takes minutes to hear.
         EXPECT_EQ(std::system(("sox " + kClip + " '" + (s / "long.wav") + "' pad 0 1 repeat 90").c_str()), 0);
         Launch launch{.argv = onCores({listen, "--file", s / "long.wav"})};
         launch.signals = {{SIGTERM, [](const std::string& out) { return out.find(R"("type":"final")") != std::string::npos; }}};
         return launch;
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) { EXPECT_NE(finalTexts(outcome.lines()), ""); }},
      {.name = "a size limit on files, an empty cache",
       .launch = [&](TempDir& s, Keep& keep) {
         auto server = live(keep);
         server->speak(kClip, 0.5);
         return Launch{.argv = {"/bin/bash", "-c", "ulimit -f 1000; exec '" + listen + "'"},
                       .env = {{"XDG_CACHE_HOME", s / "cache"}, {"HOME", s.path()}, {"PULSE_SERVER", server->clientEnv().at("PULSE_SERVER")}},
                       .input = std::nullopt,
                       .closeInputWhen = [server, seconds = 0.5 + clipSeconds() + 1.5] {
                         return server->spokenSeconds() >= seconds;
                       }};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir& s, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         // A cache file cut short by the limit is not left behind.
         std::error_code error;
         for (fs::recursive_directory_iterator it(s / "cache", error), end; !error && it != end; it.increment(error)) {
           EXPECT_NE(it->path().filename().string().rfind(".partial-", 0), 0u) << it->path();
         }
       }},
      // Audio files.
      {.name = "a FIFO with no writer",
       .launch = [&](TempDir& s, Keep&) {
         mkfifo((s / "fifo.wav").c_str(), 0600);
         return Launch{.argv = {listen, "--file", s / "fifo.wav"}};
       },
       .status = 1, .messagePrefix = "Couldn't read "},
      {.name = "/dev/zero", .launch = [&](TempDir&, Keep&) { return Launch{.argv = {listen, "--file", "/dev/zero"}}; }, .status = 1,
       .lastLine = R"({"type":"error","message":"Couldn't read \/dev\/zero: Not a regular file"})"},
      {.name = "a directory", .launch = [&](TempDir&, Keep&) { return Launch{.argv = {listen, "--file", "/tmp"}}; }, .status = 1,
       .lastLine = R"({"type":"error","message":"Couldn't read \/tmp: Is a directory"})"},
      // Sound server.
      {.name = "no sound server",
       .launch = [&](TempDir& s, Keep&) {
         return Launch{.argv = {listen}, .env = {{"PULSE_SERVER", "unix:" + (s / "none")}, {"HOME", s.path()}},
                       .input = std::nullopt, .closeInputAfter = std::chrono::milliseconds(5000)};
       },
       .status = 1, .lastLine = R"({"type":"error","message":"No microphone."})"},
      {.name = "a sound server that accepts the connection and never answers",
       .launch = [&](TempDir& s, Keep& keep) {
         keep.push_back(silentServer(s / "hung"));
         return Launch{.argv = {listen}, .env = {{"PULSE_SERVER", "unix:" + (s / "hung")}, {"HOME", s.path()}},
                       .input = std::nullopt};
       },
       .status = 1, .lastLine = R"({"type":"error","message":"No microphone."})",
       // Far beyond the listener's own wait for the server, on a loaded
       // machine too, and short of the client library's half a minute.
       .timeout = std::chrono::milliseconds(20000)},
      {.name = "the sound server killed mid-call",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         server->speak(kClip, 0.5);
         return shell("(" + kUntilRecording + "sleep 1; kill -9 " + std::to_string(server->pid()) + "; sleep 2) | '" +
                          listen + "'",
                      server->clientEnv());
       },
       .status = 0, .wantsReady = true},
      {.name = "the source unloaded mid-call",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         server->speak(kClip, 0.5);
         return shell("(" + kUntilRecording + "sleep 1; pactl unload-module module-pipe-source; sleep 2) | '" + listen +
                          "'",
                      server->clientEnv());
       },
       .status = 0, .wantsReady = true},
      // Model store.
      {.name = "model missing and no way to the server",
       .launch = [&](TempDir& s, Keep&) { return Launch{.argv = {listen, "--file", kClip}, .env = hiddenModel(s)}; }, .status = 1, .messagePrefix = kGetModel},
      {.name = "a model downloaded and installed", .launch = [&](TempDir& s, Keep& keep) { return fromModelHost(s, keep, "files"); },
       .status = 0, .downloads = true, .after = installed("data/listen/models")},
      {.name = "checksum mismatch", .launch = [&](TempDir& s, Keep& keep) { return fromModelHost(s, keep, "corrupt"); }, .status = 1, .messagePrefix = kGetModel, .downloads = true},
      {.name = "short body", .launch = [&](TempDir& s, Keep& keep) { return fromModelHost(s, keep, "short"); }, .status = 1,
       .messagePrefix = kGetModel, .downloads = true},
      {.name = "stalled server", .launch = [&](TempDir& s, Keep& keep) { return fromModelHost(s, keep, "stall"); }, .status = 1,
       .messagePrefix = kGetModel, .downloads = true},
      {.name = "redirect to plain http:", .launch = [&](TempDir& s, Keep& keep) { return fromModelHost(s, keep, "redirect-http"); },
       .status = 1, .messagePrefix = kGetModel, .downloads = true},
      {.name = "certificate for another host",
       .launch = [&](TempDir& s, Keep& keep) { return fromModelHost(s, keep, "files", "other.example"); }, .status = 1,
       .messagePrefix = kGetModel, .downloads = true},
      {.name = "disk full",
       .launch = [&](TempDir& s, Keep& keep) {
         keep.push_back(smallDisk(s / "data", 16));  // the model takes 76 MB
         return fromModelHost(s, keep, "files");
       },
       .status = 1, .messagePrefix = kGetModel + "Couldn't write ", .downloads = true,
       .after = [](const TempDir& s, const test::Outcome&) {
         EXPECT_EQ(storeContents(fs::path(s / "data") / "listen/models"), std::vector<std::string>{});
       }},
      {.name = "SIGTERM mid-download",
       .launch = [&](TempDir& s, Keep& keep) {
         auto host = std::make_shared<test::ModelHost>();
         host->answer("slow");
         keep.push_back(host);
         const std::string store = fs::path(s / "data") / "listen/models";
         Launch launch = host->inside(shell("'" + listen + "' --file " + kClip + " & p=$!; until ls -A '" + store +
                                            "' 2>/dev/null | grep -q partial; do sleep 0.05; done; sleep 1; "
                                            "kill -TERM $p; wait $p"));
         launch.env = hostedModel(s);
         return launch;
       },
       .status = 1, .messagePrefix = kGetModel, .downloads = true,
       .after = [](const TempDir& s, const test::Outcome&) {
         EXPECT_EQ(storeContents(fs::path(s / "data") / "listen/models"), std::vector<std::string>{});
       }},
      {.name = "a killed download's folder, and a run on a system model",
       .launch = [&](TempDir& s, Keep&) {
         const fs::path store = fs::path(s / "data") / "listen/models";
         fs::create_directories(store / ".partial-whisper-tiny.en-x1y2z3");
         std::ofstream(store / ".partial-whisper-tiny.en-x1y2z3/model.bin") << std::string(1 << 20, 'm');
         std::ofstream(store / ".lock");
         fs::create_directories(fs::path(s / "system") / "listen/models");
         fs::create_directory_symlink(kFileModelCopy, fs::path(s / "system") / "listen/models" / kFileModel);
         auto env = hiddenModel(s);
         env["XDG_DATA_DIRS"] = s / "system";
         return Launch{.argv = {listen, "--file", kClip}, .env = env};
       },
       .status = 0, .wantsReady = true},
      {.name = "XDG_DATA_HOME unset: the store is under HOME",
       .launch = [&](TempDir& s, Keep& keep) {
         auto launch = fromModelHost(s, keep, "files");
         launch.env["XDG_DATA_HOME"] = std::nullopt;
         launch.env["HOME"] = s / "home";
         return launch;
       },
       .status = 0, .downloads = true, .after = installed("home/.local/share/listen/models")},
      {.name = "XDG_DATA_HOME relative and no HOME",
       .launch = [&](TempDir& s, Keep&) {
         auto env = hiddenModel(s);
         env["XDG_DATA_HOME"] = "relative/data";
         env["HOME"] = std::nullopt;
         return Launch{.argv = {listen, "--file", kClip}, .env = env};
       },
       .status = 1, .lastLine = R"({"type":"error","message":"Couldn't get the speech model: No folder for speech models: neither XDG_DATA_HOME nor HOME names one."})"},
      {.name = "a cache that can't be written: the words are heard all the same",
       .launch = [&](TempDir&, Keep&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = {{"XDG_CACHE_HOME", "/proc/self"}}};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) { EXPECT_NE(finalTexts(outcome.lines()), ""); }},
      {.name = "a size limit on files below the padding cache's file: the words are heard all the same",
       .launch = [&](TempDir& s, Keep&) {
         return Launch{.argv = {"/bin/bash", "-c", "ulimit -f 1000; exec '" + listen + "' --file '" + kClip + "'"},
                       .env = {{"XDG_CACHE_HOME", s / "cache"}}};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir& s, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         EXPECT_EQ(storeContents(s / "cache/listen/padding"), std::vector<std::string>{});
       }},
      {.name = "a read-only store",
       .launch = [&](TempDir& s, Keep&) {
         auto env = hiddenModel(s);
         env["XDG_DATA_HOME"] = "/proc/self";  // not writable, even by root
         return Launch{.argv = {listen, "--file", kClip}, .env = env};
       },
       .status = 1, .messagePrefix = kGetModel + "Couldn't create "},
      {.name = "an installed model with one file cut short",
       .launch = [&](TempDir& s, Keep&) {
         const auto model = fs::path(s / "data") / "listen/models" / kFileModel;
         fs::create_directories(model);
         fs::copy(kFileModelCopy, model, fs::copy_options::recursive);
         fs::resize_file(model / "model.bin", 1000);
         return Launch{.argv = {listen, "--file", kClip}, .env = hiddenModel(s)};
       },
       .status = 1, .messagePrefix = kGetModel},
      {.name = "a store model damaged in place is fetched again",
       .launch = [&](TempDir& s, Keep& keep) {
         damagedModelCopy(fs::path(s / "data") / "listen/models" / kFileModel, "model.bin");
         return fromModelHost(s, keep, "files");
       },
       .status = 0, .downloads = true,
       .after = [](const TempDir& s, const test::Outcome& outcome) {
         EXPECT_EQ(outcome.firstLine(), R"({"type":"status","text":"Getting the speech model ready"})");
         EXPECT_NE(finalTexts(outcome.lines()), "");
         EXPECT_EQ(storeContents(fs::path(s / "data") / "listen/models"), std::vector<std::string>{kFileModel});
         // Compared, not printed: the damaged file is random bytes.
         EXPECT_TRUE(contentOf(fs::path(s / "data") / "listen/models" / kFileModel / "model.bin") ==
                     contentOf(kFileModelCopy + "/model.bin"))
             << "the store's model.bin is not the model's";
       }},
      {.name = "a store model damaged in place, and no way to fetch it",
       .launch = [&](TempDir& s, Keep&) {
         damagedModelCopy(fs::path(s / "data") / "listen/models" / kFileModel, "vocabulary.txt");
         return Launch{.argv = {listen, "--file", kClip}, .env = hiddenModel(s)};
       },
       .status = 1, .messagePrefix = kGetModel},
      // A system folder's model is the package manager's or the machine's
      // administrator's and is not hashed on every run; a damaged one fails
      // to load, with its reason, in an error line.
      {.name = "a system model with damaged weights",
       .launch = [&](TempDir& s, Keep&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = damagedSystemModel(s, "model.bin")};
       },
       .status = 1, .messagePrefix = "Couldn't read " + kClip + ": "},
      {.name = "a system model with a damaged vocabulary",
       .launch = [&](TempDir& s, Keep&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = damagedSystemModel(s, "vocabulary.txt")};
       },
       .status = 1, .messagePrefix = "Couldn't read " + kClip + ": "},
      {.name = "a live run on a system model with damaged weights",
       .launch = [&](TempDir& s, Keep& keep) {
         auto env = damagedSystemModel(s, "model.bin");
         env.merge(live(keep)->clientEnv());
         return Launch{.argv = {listen}, .env = env, .input = std::nullopt,
                       .closeInputAfter = std::chrono::milliseconds(5000)};
       },
       .status = 1, .messagePrefix = "Couldn't load the speech model: "},
      // Files that name other files: none of them is ever opened.
      {.name = "an HLS playlist naming a segment beside it",
       .launch = [&](TempDir& s, Keep&) {
         EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel quiet -i " + kClip + " -c:a aac -f mpegts '" +
                                (s / "segment.ts") + "'")
                                   .c_str()),
                   0);
         writePlaylist(s, "segment.ts");
         return Launch{.argv = {listen, "--file", "list.m3u8"}, .workdir = s.path()};
       },
       .status = 1, .lastLine = R"({"type":"error","message":"Couldn't read list.m3u8: Invalid data found when processing input"})"},
      {.name = "an HLS playlist naming a FIFO with no writer",
       .launch = [&](TempDir& s, Keep&) {
         mkfifo((s / "segment.ts").c_str(), 0600);
         writePlaylist(s, "segment.ts");
         return Launch{.argv = {listen, "--file", "list.m3u8"}, .workdir = s.path()};
       },
       .status = 1, .lastLine = R"({"type":"error","message":"Couldn't read list.m3u8: Invalid data found when processing input"})"},
      {.name = "a concat list naming a recording",
       .launch = [&](TempDir& s, Keep&) {
         std::ofstream(s / "list.txt") << "ffconcat version 1.0\nfile '" << kClip << "'\n";
         return Launch{.argv = {listen, "--file", "list.txt"}, .workdir = s.path()};
       },
       .status = 1, .lastLine = R"({"type":"error","message":"Couldn't read list.txt: Invalid data found when processing input"})"},
      // Memory that does not follow the codec's frame size or the rate.
      {.name = "a 30-minute 44.1 kHz stereo WavPack file",
       .launch = [&](TempDir& s, Keep&) {
         EXPECT_EQ(std::system(("sox -R -q " + kClip + " -r 44100 -c 2 -t raw - pad 0 1800 | ffmpeg -nostdin "
                                "-loglevel quiet -f s16le -ar 44100 -ac 2 -i - -c:a wavpack '" + (s / "long.wv") + "'")
                                   .c_str()),
                   0);
         return Launch{.argv = onCores({listen, "--file", s / "long.wv"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      {.name = "a 500-byte WAV whose header claims 1 Hz",
       .launch = [&](TempDir& s, Keep&) {
         // 250 samples of speech said to last 250 seconds, which the detector
         // cuts into dozens of utterances: each costs an encoder pass, about
         // 60 s of a busy core for 500 samples, more than a row has.
         const auto clip = test::readWavSamples(kClip);
         std::ofstream out(s / "slow.wav", std::ios::binary);
         const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
         const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
         out << "RIFF";
         u32(36 + 500);
         out << "WAVEfmt ";
         u32(16), u16(1), u16(1), u32(1), u32(2), u16(2), u16(16);
         out << "data";
         u32(500);
         out.write(reinterpret_cast<const char*>(clip.data()), 500);
         out.close();
         return Launch{.argv = onCores({listen, "--file", s / "slow.wav"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      // A preallocated or half-written recording: the clip, then zeros to
      // 1 GiB (sparse). Reading the zeros as if looking for more sound took
      // minutes before "ready", then again at the end of the clip.
      {.name = "a WAV padded with zeros to 1 GiB",
       .launch = [&](TempDir& s, Keep&) {
         fs::copy_file(kClip, s / "padded.wav");
         fs::resize_file(s / "padded.wav", std::uintmax_t{1} << 30);
         return Launch{.argv = onCores({listen, "--file", s / "padded.wav"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
       }},
      // Sound as loud and as uneven as speech, without a pause, for a
      // minute (once an hour's work and more memory each minute): cut into
      // utterances of a bounded length, it is heard well within the row's
      // time, in bounded memory, and holds no words.
      {.name = "a minute of pink noise beating four times a second",
       .launch = [&](TempDir& s, Keep&) {
         EXPECT_EQ(std::system(("sox -R -n -r 16000 -c 1 -b 16 '" + (s / "noise.wav") +
                                "' synth 60 pinknoise tremolo 4 90 vol 0.3").c_str()),
                   0);
         return Launch{.argv = onCores({listen, "--file", s / "noise.wav"}, 2)};
       },
       .status = 0, .lastLine = R"({"type":"ready"})", .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      // What is no sound, claimed or held: memory stays within the bound
      // however much a header claims, and what is not audio is not loaded.
      {.name = "files of 20 GB of zeros named as raw audio streams",
       .launch = [&](TempDir& s, Keep&) {
         // Their parsers kept every byte looking for a frame: 2 GB, minutes each.
         std::string script;
         for (const char* extension : {"mp3", "mp2", "mpa", "ac3", "eac3", "dts", "thd"}) {
           const std::string file = s / (std::string("zeros.") + extension);
           std::ofstream{file};
           fs::resize_file(file, std::uintmax_t{20} << 30);
           script += "'" + listen + "' --file '" + file + "'; ";
         }
         return Launch{.argv = onCores({"/bin/bash", "-c", script + "exit $?"})};
       },
       .status = 1, .messagePrefix = "Couldn't read ",
       .after = [](const TempDir&, const test::Outcome& outcome) {
         const auto lines = outcome.lines();
         EXPECT_EQ(lines.size(), 7u);
         for (const auto& line : lines) {
           EXPECT_NE(line.find(": No audio found within its first "), std::string::npos) << line;
         }
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      {.name = "a WAV whose two INFO titles claim 2 GB each",
       .launch = [&](TempDir& s, Keep&) {
         writeWavWithInfo(s / "titled.wav", 2, 0x7fff0000);
         return Launch{.argv = onCores({listen, "--file", s / "titled.wav"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      {.name = "an MP3 with a 250 MB cover picture",
       .launch = [&](TempDir& s, Keep&) {
         writeMp3WithCover(s, s / "cover.mp3", 250 << 20);
         return Launch{.argv = onCores({listen, "--file", s / "cover.mp3"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      {.name = "an M4A with a 250 MB cover picture",
       .launch = [&](TempDir& s, Keep&) {
         writeM4aWithCover(s, s / "cover.m4a", 250 << 20);
         return Launch{.argv = onCores({listen, "--file", s / "cover.m4a"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      {.name = "an MP3 followed by 20 GB of zeros",
       .launch = [&](TempDir& s, Keep&) {
         EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel quiet -i " + kClip + " '" + (s / "tail.mp3") + "'").c_str()),
                   0);
         fs::resize_file(s / "tail.mp3", std::uintmax_t{20} << 30);
         return Launch{.argv = onCores({listen, "--file", s / "tail.mp3"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
         if (kMemoryIsMeasurable) {
           EXPECT_LT(outcome.peakKiB, 400 * 1024);  // the bound the README states
         }
       }},
      // Two default tracks, a silent mono one first: the stereo one is the
      // recording's, and its words come out.
      {.name = "a Matroska file whose first audio track is silent",
       .launch = [&](TempDir& s, Keep&) {
         EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel quiet -f lavfi -i anullsrc=r=16000:cl=mono -i " + kClip +
                                " -map 0:a -map 1:a -ac:a:1 2 -shortest -c:a flac -disposition:a:0 default "
                                "-disposition:a:1 default '" + (s / "two.mkv") + "'")
                                   .c_str()),
                   0);
         return Launch{.argv = onCores({listen, "--file", s / "two.mkv"})};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) {
         EXPECT_NE(finalTexts(outcome.lines()), "");
       }},
      // A host whose event loop hands over a non-blocking pipe: the run goes
      // on until the pipe really ends, and hears the speech meanwhile.
      {.name = "a non-blocking standard input",
       .launch = [&](TempDir&, Keep& keep) {
         auto server = live(keep);
         server->speak(kClip, 0.5);
         return Launch{.argv = {"/usr/bin/python3", "-c",
                                "import fcntl, os, sys; "
                                "fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK); "
                                "os.execv(sys.argv[1], sys.argv[1:])",
                                listen},
                       .env = server->clientEnv(),
                       .input = std::nullopt,
                       .closeInputWhen = [server, seconds = 0.5 + clipSeconds() + 1.5] {
                         return server->spokenSeconds() >= seconds;
                       }};
       },
       .status = 0, .wantsReady = true,
       .after = [](const TempDir&, const test::Outcome& outcome) { EXPECT_NE(finalTexts(outcome.lines()), ""); }},
      // Environment.
      {.name = "LANG=C",
       .launch = [&](TempDir&, Keep&) {
         return Launch{.argv = {listen, "--file", kClip}, .env = {{"LANG", "C"}, {"LC_ALL", std::nullopt}}};
       },
       .status = 0, .wantsReady = true},
      {.name = "LANG=de_DE.UTF-8",
       .launch = [&](TempDir&, Keep&) {
         return Launch{.argv = {listen, "--file", kClip},
                       .env = {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", std::nullopt}, {"LC_NUMERIC", std::nullopt}}};
       },
       .status = 0, .wantsReady = true},
      {.name = "a locale with path characters",
       .launch = [&](TempDir&, Keep&) { return Launch{.argv = {listen, "--file", kClip}, .env = {{"LC_ALL", "../../x"}}}; },
       .status = 0, .wantsReady = true},
  };
  // LISTEN_FAULT_ROWS=text runs only the rows whose names hold the text.
  const char* only = std::getenv("LISTEN_FAULT_ROWS");
  for (const auto& row : rows) {
    if (only != nullptr && row.name.find(only) == std::string::npos) continue;
    SCOPED_TRACE(row.name);
    if (row.downloads && !test::ModelHost::available().ok()) {
      ADD_FAILURE() << test::ModelHost::available().error().description;
      continue;
    }
    TempDir scratch;
    fs::create_directories(scratch / "empty");
    Keep keep;
    Launch launch = row.launch(scratch, keep);
    launch.timeout = row.timeout.value_or(kRowTimeout);
    const auto outcome = test::runProgram(launch);
    checkRun(row, outcome);
    if (row.after) row.after(scratch, outcome);
    for (const auto& store : stores(scratch)) {
      for (const auto& name : storeContents(store)) EXPECT_NE(name.rfind(".partial-", 0), 0u) << store / name;
    }
  }
}

TEST(FaultTableE2E, ListenersInstallingAtOnceShareOneModel) {
  if (const auto& host = test::ModelHost::available(); !host.ok()) GTEST_FAIL() << host.error().description;
  for (const int count : {2, 8}) {
    SCOPED_TRACE(std::to_string(count) + " listeners");
    TempDir s;
    fs::create_directories(s / "empty");
    test::ModelHost host;
    host.answer("files");
    // All start together on an empty store; each writes its own files.
    std::string script;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      script += "'" + test::listenBinary() + "' --file " + kClip + " >'" + (s / "out" + n) + "' 2>'" +
                (s / "err" + n) + "' & p" + n + "=$!; ";
    }
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      script += "wait $p" + n + "; echo $? >'" + (s / "status" + n) + "'; ";
    }
    Launch launch = host.inside(shell(script));
    launch.env = hostedModel(s);
    launch.timeout = std::chrono::milliseconds(180000);
    ASSERT_FALSE(test::runProgram(launch).timedOut);
    std::optional<std::string> firstFinals;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      int status = -1;
      std::ifstream(s / "status" + n) >> status;
      EXPECT_EQ(status, 0) << "listener " << n;
      EXPECT_EQ(fs::file_size(s / "err" + n), 0u);
      std::ifstream out(s / "out" + n);
      std::vector<std::string> lines;
      for (std::string line; std::getline(out, line);) lines.push_back(line);
      const std::string finals = finalTexts(lines);
      EXPECT_NE(finals, "");
      // The same model gives the same words to everyone.
      if (!firstFinals) firstFinals = finals;
      EXPECT_EQ(finals, *firstFinals) << "listener " << n;
    }
    EXPECT_EQ(storeContents(fs::path(s / "data") / "listen/models"), std::vector<std::string>{kFileModel});
  }
}

TEST(FaultTableE2E, AKilledInstallIsCleanedUpAndRetried) {
  if (const auto& host = test::ModelHost::available(); !host.ok()) GTEST_FAIL() << host.error().description;
  TempDir s;
  fs::create_directories(s / "empty");
  const fs::path store = fs::path(s / "data") / "listen/models";
  test::ModelHost host;
  const auto env = hostedModel(s);
  // A slow download, killed once it is well under way.
  host.answer("slow");
  Launch killed = host.inside(shell("'" + test::listenBinary() + "' --file " + kClip +
                                    " >/dev/null & p=$!; until ls -A '" + store.string() +
                                    "' 2>/dev/null | grep -q partial; do sleep 0.05; done; sleep 1; kill -9 $p; "
                                    "wait $p; exit 0"));
  killed.env = env;
  ASSERT_FALSE(test::runProgram(killed).timedOut);
  const auto left = storeContents(store);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".partial-", 0), 0u) << "the kill landed after the install";

  host.answer("files");
  Launch retry = host.inside(Launch{.argv = {test::listenBinary(), "--file", kClip}, .env = env});
  const auto outcome = test::runProgram(retry);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find(R"("type":"final")"), std::string::npos) << outcome.out;
  EXPECT_EQ(storeContents(store), std::vector<std::string>{kFileModel});
}

TEST(FaultTableE2E, AReaderThatStopsUntilTheSpeechIsOverLosesNothing) {
  TempDir s;
  const std::string speech = s / "speech.wav";
  // Four sentences, four times over: a call long enough for its partials
  // and finals to fill a pipe of 4 KiB well before it ends, however few
  // partials a busy machine has time for.
  std::string sentences;
  for (int round = 0; round < 4; ++round) {
    for (const char* id : {"0870", "0890", "0920", "0930"}) sentences += test::librivoxClip(id) + " ";
  }
  ASSERT_EQ(std::system(("sox -q " + sentences + speech + " pad 0 1").c_str()), 0);
  const double seconds = static_cast<double>(test::readWavSamples(speech).size()) / 16000;
  // The same call heard by a host that reads at once, and by one whose pipe
  // holds 4 KiB and that reads nothing until the call is over, so the
  // listener's writes wait while the speech goes on.
  const auto call = [&](const std::string& reader) {
    test::PulseServer server(16000, 1);
    server.speak(speech, 0.5);
    Launch launch = shell("(sleep " + std::to_string(seconds + 2.5) + ") | '" + test::listenBinary() + "' | " +
                              reader + "; exit ${PIPESTATUS[1]}",
                          server.clientEnv());
    // Room for the sanitizers' slower decoding of the call's last words.
    launch.timeout = std::chrono::milliseconds(static_cast<int64_t>((3 * seconds + 60) * 1000));
    return test::runProgram(launch);
  };
  const auto outcome = call("python3 -c 'import fcntl, sys, time; fcntl.fcntl(0, 1031, 4096); time.sleep(" +
                            std::to_string(seconds + 5) + "); sys.stdout.buffer.write(sys.stdin.buffer.read())'");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  // More than the pipe holds was written before the reader read: the
  // listener's writes waited.
  EXPECT_GT(outcome.out.size(), 4096u) << "the reader never held the listener back";
  const std::string finals = finalTexts(outcome.lines());
  const std::string expected = finalTexts(call("cat").lines());
  EXPECT_LE(test::wordErrorRate(test::words(expected), test::words(finals)), 0.2) << finals;
}

// A 16 kHz mono wav: the clip, `gapSeconds` of quiet noise, the clip again.
// The gap's last minute is the same noise whatever its length, so that the
// second clip comes after the same audio.
void writeLongFile(const std::string& path, double gapSeconds) {
  const auto clip = test::readWavSamples(kClip);
  const uint64_t gap = static_cast<uint64_t>(gapSeconds * 16000);
  const uint64_t bytes = (2 * clip.size() + gap) * 2;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(static_cast<uint32_t>(36 + bytes));
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out << "data";
  u32(static_cast<uint32_t>(bytes));
  out.write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size() * 2));
  std::minstd_rand random(7);
  std::vector<int16_t> noise(16000);
  const uint64_t lastMinute = (gap - std::min<uint64_t>(gap, 60 * 16000)) / noise.size() * noise.size();
  for (uint64_t at = 0; at < gap; at += noise.size()) {
    if (at == lastMinute) random.seed(8);
    for (auto& sample : noise) sample = static_cast<int16_t>(static_cast<int>(random() % 17) - 8);
    out.write(reinterpret_cast<const char*>(noise.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(noise.size(), gap - at) * 2));
  }
  out.write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size() * 2));
}

TEST(FaultTableE2E, AThreeHourFileKeepsMemoryFlat) {
  TempDir s;
  struct Run {
    std::vector<json> finals;
    long peakKiB;
  };
  const auto transcribe = [&](double gapSeconds) {
    const std::string path = s / "long.wav";
    writeLongFile(path, gapSeconds);
    // On two cores: a second decoder takes a share of both files, which then
    // load as many decoders (on more cores, the three hours would load more
    // than the minute has stretches for).
    const auto outcome = test::runProgram(Launch{.argv = onCores({test::listenBinary(), "--file", path}, 2),
                                                    .timeout = std::chrono::milliseconds(600000)});
    fs::remove(path);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    Run run{{}, outcome.peakKiB};
    for (const auto& line : outcome.lines()) {
      const auto event = json::parse(line);
      if (event.at("type") == "final") run.finals.push_back(event);
    }
    return run;
  };
  const double threeHours = 3 * 3600;
  const Run minute = transcribe(60);
  const Run hours = transcribe(threeHours);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(hours.peakKiB - minute.peakKiB, 8 * 1024) << minute.peakKiB << " KiB, then " << hours.peakKiB << " KiB";
  }
  // The same words, and the second clip's at the same place in its file.
  ASSERT_FALSE(minute.finals.empty());
  ASSERT_EQ(hours.finals.size(), minute.finals.size());
  for (size_t i = 0; i < hours.finals.size(); ++i) {
    EXPECT_EQ(hours.finals[i].at("text"), minute.finals[i].at("text"));
    const double at = minute.finals[i].at("at").get<double>();
    const double shift = at > clipSeconds() ? threeHours - 60 : 0;
    EXPECT_NEAR(hours.finals[i].at("at").get<double>(), at + shift, 0.05) << hours.finals[i].dump();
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
  // Each damaged file's run is its own: they go as many at once as there are cores.
  std::vector<std::string> traces;
  std::vector<Launch> launches;
  for (const auto* name : {"a.wav", "a.flac", "a.mp3", "a.ogg", "a.m4a"}) {
    std::ifstream original(d + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    for (int mutation = 0; mutation < 60; ++mutation) {
      std::string damaged = bytes;
      const int kind = mutation % 12;
      std::string description;
      if (kind < 3) {
        description = "truncated";
        damaged.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random));
      } else if (kind < 10) {
        description = "bit flips";
        // Every other one in the header and the first packets, where they do most harm.
        const size_t span = kind % 2 == 0 ? std::min<size_t>(bytes.size(), 4096) : bytes.size();
        for (int i = 0; i < 1 + kind * 3; ++i) {
          damaged[std::uniform_int_distribution<size_t>(0, span - 1)(random)] ^=
              static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(random));
        }
      } else {
        description = "random bytes";
        const size_t from = std::uniform_int_distribution<size_t>(0, bytes.size() / 2)(random);
        for (size_t i = from; i < std::min(bytes.size(), from + 2000); ++i) {
          damaged[i] = static_cast<char>(random());
        }
      }
      const std::string path = d + "damaged-" + std::to_string(launches.size()) + ".bin";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
      traces.push_back(std::string(name) + ", " + description + ", mutation " + std::to_string(mutation));
      launches.push_back(
          Launch{.argv = {test::listenBinary(), "--file", path}, .timeout = std::chrono::milliseconds(60000)});
    }
  }
  const auto outcomes = test::runPrograms(launches);
  for (size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE(traces[i]);
    const auto& outcome = outcomes[i];
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.err, "");
    if (kMemoryIsMeasurable) {
      EXPECT_LT(outcome.peakKiB, 512 * 1024);
    }
    const auto lines = outcome.lines();
    if (lines.empty()) {
      ADD_FAILURE() << "no output, status " << outcome.status;
      continue;
    }
    const bool allEvents = std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
      return json::parse(line, nullptr, false).is_object();
    });
    EXPECT_TRUE(allEvents) << outcome.out;
    if (!allEvents) continue;
    if (outcome.status == 1) {
      EXPECT_EQ(json::parse(lines.back()).value("type", ""), "error");
    } else {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(lines.front(), R"({"type":"ready"})");
    }
  }
}

}  // namespace
}  // namespace listener

namespace listener {
namespace {

// Address space capped at sizes where, in turn, a thread can't start, the
// engine's allocations fail part-way through loading, and the run just fits:
// each run ends with its transcript or with one "error" line and status 1,
// never a word on standard error, a signal or a silent exit.
TEST(FaultTableE2E, ShortOfMemoryEndsWithAnErrorLineOrATranscript) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any of these limits";
#else
  for (const int kib : {300000, 450000, 600000, 800000, 900000, 1200000}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
    const auto outcome = test::runProgram(
        shell("ulimit -v " + std::to_string(kib) + "; exec '" + test::listenBinary() + "' --file " + kClip));
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.err, "");
    const auto lines = outcome.lines();
    ASSERT_FALSE(lines.empty()) << "status " << outcome.status;
    for (const auto& line : lines) ASSERT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
    const auto last = json::parse(lines.back());
    if (outcome.status == 1) {
      EXPECT_EQ(last.value("type", ""), "error");
    } else {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(last.value("type", ""), "final");
    }
  }
  // A file long enough for several decoders, under a cap that holds one: the
  // listener decodes it with the one, to its transcript.
  TempDir s;
  writeLongFile(s / "long.wav", 30);
  const auto outcome =
      test::runProgram(shell("ulimit -v 1000000; exec '" + test::listenBinary() + "' --file " + (s / "long.wav")));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_FALSE(outcome.lines().empty());
  EXPECT_EQ(json::parse(outcome.lines().back()).value("type", ""), "final") << outcome.lines().back();
#endif
}

}  // namespace
}  // namespace listener
