// Opening audio files with FFmpeg: the rates a file decodes at and was made at.
#include "platform/audio/ffmpeg_audio_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace listener
