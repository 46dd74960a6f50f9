#include "platform/speech/whisper/padding_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace listener::whisper {
namespace {

namespace fs = std::filesystem;

PaddingEncoding sized(size_t encoder, size_t cross) {
  PaddingEncoding encoding;
  encoding.encoderKeyValues.resize(encoder);
  encoding.crossKeyValues.resize(cross);
  return encoding;
}

// What is written is read back exactly; a file of other sizes, cut short or
// with one number changed is not used, and leaves the encoding as it was.
TEST(PaddingCache, KeepsAnEncodingAndRefusesADamagedOne) {
  test::TempDir cache;
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  std::ofstream(cache / "model.bin") << "weights";
  const auto path = paddingCachePath(cache / "model.bin");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind(cache.path() + "/listen/padding/", 0), 0u);

  PaddingEncoding written = sized(1000, 300);
  for (size_t i = 0; i < written.encoderKeyValues.size(); ++i) written.encoderKeyValues[i] = 0.5f * float(i);
  for (size_t i = 0; i < written.crossKeyValues.size(); ++i) written.crossKeyValues[i] = -float(i);
  writePaddingEncoding(*path, written);
  PaddingEncoding read = sized(1000, 300);
  ASSERT_TRUE(readPaddingEncoding(*path, read));
  EXPECT_EQ(read.encoderKeyValues, written.encoderKeyValues);
  EXPECT_EQ(read.crossKeyValues, written.crossKeyValues);

  PaddingEncoding otherModel = sized(1000, 301);
  EXPECT_FALSE(readPaddingEncoding(*path, otherModel));
  const auto size = fs::file_size(*path);
  {
    std::fstream file(*path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2));
    file.put('\x7f');
  }
  PaddingEncoding damaged = sized(1000, 300);
  EXPECT_FALSE(readPaddingEncoding(*path, damaged));
  EXPECT_EQ(damaged.encoderKeyValues, std::vector<float>(1000, 0.0f));
  fs::resize_file(*path, size - 10);
  EXPECT_FALSE(readPaddingEncoding(*path, damaged));
  // Nothing but the one file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*path).parent_path()), fs::directory_iterator()), 1);

  // A changed model file is another file.
  std::ofstream(cache / "model.bin") << "other weights";
  EXPECT_NE(paddingCachePath(cache / "model.bin"), path);
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace listener::whisper
