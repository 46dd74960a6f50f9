#include "platform/speech/whisper/padding_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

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

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PaddingCache : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }

  // A model file holding `content`, and where its padding goes.
  std::pair<std::string, std::string> model(const std::string& name, const std::string& content) {
    const std::string file = cache_ / name;
    std::ofstream(file) << content;
    const auto path = paddingCachePath(file);
    EXPECT_TRUE(path);
    return {file, path.value_or("")};
  }

  test::TempDir cache_;
};

// What is written is read back exactly; a file of other sizes, cut short or
// with one number changed is not used, and leaves the encoding as it was.
TEST_F(PaddingCache, KeepsAnEncodingAndRefusesADamagedOne) {
  const auto [file, path] = model("model.bin", "weights");
  EXPECT_EQ(path.rfind(cache_.path() + "/listen/padding/", 0), 0u);

  PaddingEncoding written = sized(1000, 300);
  for (size_t i = 0; i < written.encoderKeyValues.size(); ++i) written.encoderKeyValues[i] = 0.5f * float(i);
  for (size_t i = 0; i < written.crossKeyValues.size(); ++i) written.crossKeyValues[i] = -float(i);
  writePaddingEncoding(path, file, written);
  PaddingEncoding read = sized(1000, 300);
  ASSERT_TRUE(readPaddingEncoding(path, read));
  EXPECT_EQ(read.encoderKeyValues, written.encoderKeyValues);
  EXPECT_EQ(read.crossKeyValues, written.crossKeyValues);

  PaddingEncoding otherModel = sized(1000, 301);
  EXPECT_FALSE(readPaddingEncoding(path, otherModel));
  const auto size = fs::file_size(path);
  {
    std::fstream damage(path, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(static_cast<std::streamoff>(size / 2));
    damage.put('\x7f');
  }
  PaddingEncoding damaged = sized(1000, 300);
  EXPECT_FALSE(readPaddingEncoding(path, damaged));
  EXPECT_EQ(damaged.encoderKeyValues, std::vector<float>(1000, 0.0f));
  fs::resize_file(path, size - 10);
  EXPECT_FALSE(readPaddingEncoding(path, damaged));
  // Nothing but the one file is left in the folder.
  EXPECT_EQ(namesIn(fs::path(path).parent_path()), std::vector<std::string>{fs::path(path).filename().string()});

  // The model file named another way is the same; changed, it is another.
  fs::create_symlink(file, cache_ / "link.bin");
  EXPECT_EQ(paddingCachePath(cache_ / "./listen/../link.bin"), path);
  std::ofstream(file) << "other weights";
  EXPECT_NE(paddingCachePath(file), path);
}

// Writing a padding file removes the folder's files that no model as it is
// now would read (its model file removed or changed, an older layout, a
// temporary file left for days) and leaves another model's, a temporary file
// being written and names it never gives.
TEST_F(PaddingCache, WritingOneRemovesTheStaleOnes) {
  const PaddingEncoding encoding = sized(100, 30);
  const auto [other, otherPath] = model("other.bin", "a");
  const auto [gone, gonePath] = model("gone.bin", "b");
  const auto [changed, changedPath] = model("changed.bin", "c");
  for (const auto& [file, path] : {std::pair{other, otherPath}, {gone, gonePath}, {changed, changedPath}}) {
    writePaddingEncoding(path, file, encoding);
    ASSERT_TRUE(fs::exists(path));
  }
  const std::string folder = fs::path(otherPath).parent_path();
  fs::remove(gone);
  std::ofstream(changed) << "c, trained further";
  std::ofstream(folder + "/" + std::string(64, 'e') + ".f32") << "LPADDING an older layout";
  std::ofstream(folder + "/notes") << "not ours";
  std::ofstream(folder + "/.partial-new123") << "being written";
  std::ofstream(folder + "/.partial-old123") << "left by a writer that died";
  fs::last_write_time(folder + "/.partial-old123", fs::file_time_type::clock::now() - std::chrono::hours(48));

  const auto changedNow = paddingCachePath(changed);
  ASSERT_TRUE(changedNow);
  writePaddingEncoding(*changedNow, changed, encoding);
  std::vector<std::string> left{".partial-new123", "notes", fs::path(otherPath).filename().string(),
                                fs::path(*changedNow).filename().string()};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(namesIn(folder), left);
  PaddingEncoding read = sized(100, 30);
  EXPECT_TRUE(readPaddingEncoding(otherPath, read));
}

// A cache that can't be written, or not whole, is left as it was: no file,
// no temporary file, and the process goes on.
TEST_F(PaddingCache, AFolderThatCantTakeTheFileKeepsNothing) {
  const auto [file, path] = model("model.bin", "weights");
  const PaddingEncoding big = sized(1'000'000, 0);  // 4 MB
  const auto writeUnderALimit = [&, file = file, path = path] {
    // As the listener does: a write past the limit fails rather than kills.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    writePaddingEncoding(path, file, big);
    _exit(fs::is_empty(fs::path(path).parent_path()) ? 0 : 1);
  };
  EXPECT_EXIT(writeUnderALimit(), ::testing::ExitedWithCode(0), "");

  setenv("XDG_CACHE_HOME", "/proc/self", 1);  // not writable, even by root
  const auto unwritable = paddingCachePath(file);
  ASSERT_TRUE(unwritable);
  writePaddingEncoding(*unwritable, file, big);
  PaddingEncoding read = sized(1'000'000, 0);
  EXPECT_FALSE(readPaddingEncoding(*unwritable, read));
}

}  // namespace
}  // namespace listener::whisper
