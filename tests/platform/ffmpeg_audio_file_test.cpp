// Opening audio files with FFmpeg: the rates a file decodes at and was made at,
// the parts of a file stepped over as no sound, and the stream chosen.
#include "platform/audio/ffmpeg_audio_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/speech_data.h"

namespace listener {
namespace {

// An opus stream always decodes at 48 kHz; its header keeps the rate of the
// sound it was coded from, which tells a call coded from 8 kHz from speech
// recorded wide. Other files are made at the rate they decode at.
TEST(FfmpegAudioFile, KnowsTheRateTheSoundWasMadeAt) {
  const test::TempDir dir;
  const struct {
    const char* name;
    const char* coding;
    double decodedRate;
    double sourceRate;
  } cases[] = {
      {"call.opus", "-ar 8000 -c:a libopus -b:a 24k", 48000, 8000},
      {"speech.opus", "-c:a libopus -b:a 24k", 48000, 16000},
      {"call.ogg", "-ar 8000 -c:a libvorbis", 8000, 8000},
      {"call.wav", "-ar 8000", 8000, 8000},
      {"speech.flac", "-ar 44100", 44100, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    const std::string make = "ffmpeg -nostdin -v error -y -i " + test::librivoxClip("0930") + " " + c.coding + " " + path;
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0) << make;
    const auto file = openFfmpegAudioFile(path);
    ASSERT_TRUE(file.ok()) << file.error().description;
    EXPECT_EQ(file.value()->processingFormat().sampleRate, c.decodedRate);
    EXPECT_EQ(file.value()->sourceRate(), c.sourceRate);
  }
}


// Every sample of `path`'s chosen stream.
std::vector<float> decodeAll(const std::string& path) {
  auto file = openFfmpegAudioFile(path);
  EXPECT_TRUE(file.ok()) << path << ": " << (file.ok() ? "" : file.error().description);
  if (!file.ok()) return {};
  std::vector<float> samples;
  for (;;) {
    auto read = file.value()->read(4096);
    EXPECT_TRUE(read.ok());
    if (!read.ok() || read.value()->frameLength() == 0) return samples;
    samples.insert(samples.end(), read.value()->floatData(), read.value()->floatData() + read.value()->frameLength());
  }
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tags, pictures and chunks that hold no sound are stepped over, and the
// sound around them comes out sample for sample as from the same coding
// without them; of two audio streams, the stereo one is heard.
TEST(FfmpegAudioFile, DecodesTheSameSoundWhateverSurroundsIt) {
  const test::TempDir dir;
  const std::string d = dir.path() + "/";
  const std::string clip = test::librivoxClip("0930");
  const std::string ffmpeg = "ffmpeg -nostdin -v error -y ";
  ASSERT_EQ(std::system((ffmpeg + "-f lavfi -i color=c=red:s=64x64 -frames:v 1 " + d + "cover.jpg").c_str()), 0);
  // A WAV with a title and an odd-sized chunk before its sound, and a LIST
  // chunk and padding after it.
  {
    const std::string wav = bytesOf(clip);
    const size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    uint32_t size = 0;
    for (size_t i = 4; i-- > 0;) size = size << 8 | static_cast<uint8_t>(wav[data + 4 + i]);
    const std::string before =
        std::string("LIST\x10\0\0\0INFOINAM\x04\0\0\0Sir!", 24) + std::string("odd \x03\0\0\0abc\0", 12);
    const std::string after = std::string("LIST\x10\0\0\0INFOICMT\x04\0\0\0note", 24) + std::string(4096, '\0');
    std::ofstream(d + "chunks.wav", std::ios::binary)
        << wav.substr(0, data) << before << wav.substr(data, 8 + size) << after;
  }
  const struct {
    const char* plain;
    const char* made;     // from the clip and the cover
    const char* plainCoding;
    const char* madeCoding;
  } cases[] = {
      {"plain.mp3", "tagged.mp3", "-write_id3v2 0",
       "-map 0 -map 1 -c:v copy -disposition:v attached_pic -id3v2_version 3 -metadata title=Sir"},
      {"plain.m4a", "covered.m4a", "-c:a aac",
       "-map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic -metadata title=Sir"},
      {"plain.flac", "covered.flac", "", "-map 0 -map 1 -c:v copy -disposition:v attached_pic"},
      {"plain-id3.flac", "id3.flac", "", "-write_id3v2 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    ASSERT_EQ(std::system((ffmpeg + "-i " + clip + " " + c.plainCoding + " " + d + c.plain).c_str()), 0);
    const std::string make = ffmpeg + "-i " + clip + " -i " + d + "cover.jpg " + c.madeCoding + " " + d + c.made;
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto plain = decodeAll(d + c.plain);
    ASSERT_GT(plain.size(), 16000u);
    EXPECT_EQ(decodeAll(d + c.made), plain);
  }
  {
    SCOPED_TRACE("chunks.wav");
    EXPECT_EQ(decodeAll(d + "chunks.wav"), decodeAll(clip));
  }
  // Two default tracks: a silent mono one, then the speech in stereo.
  ASSERT_EQ(std::system((ffmpeg + "-f lavfi -i anullsrc=r=16000:cl=mono -i " + clip +
                         " -map 0:a -map 1:a -filter:a:1 'pan=stereo|c0=c0|c1=c0' -shortest -c:a flac "
                         "-disposition:a:0 default -disposition:a:1 default " +
                         d + "two.mkv").c_str()),
            0);
  const auto two = decodeAll(d + "two.mkv");
  const auto speech = decodeAll(clip);
  ASSERT_EQ(two.size(), speech.size());
  double difference = 0;
  for (size_t i = 0; i < two.size(); ++i) difference = std::max<double>(difference, std::abs(two[i] - speech[i]));
  EXPECT_LT(difference, 1e-4);
}

}  // namespace
}  // namespace listener
