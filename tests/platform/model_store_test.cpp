// The model installer against a real HTTPS server on 127.0.0.1.
#include "platform/speech/model_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include "support/events.h"
#include "support/https_server.h"
#include "support/process.h"

namespace listener {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::TempDir;

const ModelEntry& english() { return *catalogueEntry("en-US", Engine::kWhisper); }
// The tests' copy of the model's files (scripts/models), which the server serves.
const std::string kModelCopy = std::string(LISTEN_SOURCE_DIR) + "/.models/whisper-tiny.en";

bool lowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `url` has a path segment of 40 hex digits: a commit.
bool pinnedToACommit(std::string_view url) {
  for (size_t at = url.find('/'); at != std::string_view::npos; at = url.find('/', at + 1)) {
    const size_t end = url.find('/', at + 1);
    if (end != std::string_view::npos && end - at - 1 == 40 && lowerHex(url.substr(at + 1, 40))) return true;
  }
  return false;
}

// A slip in an entry shows only when a user downloads it, and scripts/models
// passes over a file whose digest isn't 64 hex digits.
TEST(Catalogue, EntriesArePinnedAndTheirFilesDistinct) {
  std::set<std::string_view> ids;
  for (const auto& entry : catalogue()) {
    SCOPED_TRACE(entry.id);
    EXPECT_TRUE(ids.insert(entry.id).second);
    // At a commit, so the files can't change under their digests.
    const std::string url(entry.baseUrl);
    EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/")) << url;
    EXPECT_TRUE(pinnedToACommit(url)) << url;
    std::set<std::string_view> names;
    for (const auto& file : entry.files) {
      EXPECT_TRUE(names.insert(file.name).second) << file.name;
      EXPECT_GT(file.size, 0u) << file.name;
      EXPECT_TRUE(file.sha256.size() == 64 && lowerHex(file.sha256)) << file.name;
    }
  }
}

// Base, the multilingual model, changes no locale's choice.
TEST(Catalogue, EnglishKeepsTinyEnAndBaseServesNoLocaleYet) {
  const ModelEntry* whisper = catalogueEntry("en-US", Engine::kWhisper);
  ASSERT_NE(whisper, nullptr);
  EXPECT_EQ(whisper->id, "whisper-tiny.en");
  EXPECT_EQ(catalogueEntry("de-DE", Engine::kWhisper), nullptr);
}

class ModelStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new HttpsServer(kModelCopy); }
  static void TearDownTestSuite() { delete server_; }

  DownloadSource source(const std::string& mode) const {
    return DownloadSource{server_->url(mode), server_->caFile(), std::chrono::seconds(2)};
  }

  static HttpsServer* server_;
  TempDir store_;
};
HttpsServer* ModelStore::server_ = nullptr;

TEST_F(ModelStore, InstallsAVerifiedModelInOneStep) {
  ASSERT_TRUE(installModel(english(), store_.path(), source("files")).ok());
  EXPECT_EQ(test::storeContents(store_.path()), std::vector<std::string>{"whisper-tiny.en"});
  for (const auto& file : english().files) {
    EXPECT_EQ(fs::file_size(fs::path(store_.path()) / "whisper-tiny.en" / file.name), file.size) << file.name;
  }
  // Installed: a second install downloads nothing, even from a broken server.
  EXPECT_TRUE(installModel(english(), store_.path(), source("missing")).ok());
}

TEST_F(ModelStore, FailuresLeaveNothingBehind) {
  const std::pair<std::string, std::string> cases[] = {
      {"corrupt", "config.json: checksum mismatch"},
      {"missing", "config.json: the server answered with HTTP status 404"},
      {"short", "config.json: "},
      {"stall", "config.json: "},
      {"redirect-http", "config.json: "},
  };
  for (const auto& [mode, description] : cases) {
    SCOPED_TRACE(mode);
    TempDir store;
    const auto status = installModel(english(), store.path(), source(mode));
    ASSERT_FALSE(status.ok());
    RecordProperty(mode, status.error().description);
    EXPECT_EQ(status.error().description.rfind(description, 0), 0u) << status.error().description;
    EXPECT_TRUE(test::storeContents(store.path()).empty());
  }
}

TEST_F(ModelStore, RefusesAServerItCannotTrust) {
  // No trusted authority given: the system's authorities do not know the server.
  const auto status = installModel(english(), store_.path(), DownloadSource{server_->url("files"), "", std::chrono::seconds(2)});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(test::storeContents(store_.path()).empty());
  // Plain http is refused before any connection.
  const auto plain = installModel(english(), store_.path(),
                                  DownloadSource{"http://127.0.0.1:9/files/", server_->caFile()});
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().description.find("config.json: "), std::string::npos);
}

TEST_F(ModelStore, ConcurrentInstallersInstallOnce) {
  std::vector<Status> results(4, success());
  std::vector<std::thread> installers;
  for (auto& result : results) {
    installers.emplace_back([&] { result = installModel(english(), store_.path(), source("files")); });
  }
  for (auto& t : installers) t.join();
  for (const auto& result : results) EXPECT_TRUE(result.ok());
  EXPECT_EQ(test::storeContents(store_.path()), std::vector<std::string>{"whisper-tiny.en"});
}

TEST_F(ModelStore, AKilledInstallIsCleanedUpByTheNext) {
  const pid_t child = fork();
  if (child == 0) {
    (void)installModel(english(), store_.path(), DownloadSource{server_->url("stall"), server_->caFile(),
                                                                std::chrono::seconds(60)});
    _exit(0);
  }
  // Wait until the download has begun, then kill the installer.
  for (int i = 0; i < 500 && test::storeContents(store_.path()).empty(); ++i) usleep(10000);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(test::storeContents(store_.path()).size(), 1u);
  EXPECT_EQ(test::storeContents(store_.path())[0].rfind(".partial-", 0), 0u);

  ASSERT_TRUE(installModel(english(), store_.path(), source("files")).ok());
  EXPECT_EQ(test::storeContents(store_.path()), std::vector<std::string>{"whisper-tiny.en"});
}

TEST_F(ModelStore, AbandonedDownloadsGoUnlessAnInstallHoldsTheStore) {
  const fs::path partial = fs::path(store_.path()) / ".partial-whisper-tiny.en-abc123";
  fs::create_directories(partial);
  std::ofstream(partial / "model.bin") << "half";
  fs::create_directories(fs::path(store_.path()) / "whisper-tiny.en");
  // Held by an install under way: its folder stays.
  {
    const int holder = open((fs::path(store_.path()) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    removeAbandonedInstalls(store_.path());
    EXPECT_TRUE(fs::exists(partial));
    close(holder);
  }
  removeAbandonedInstalls(store_.path());
  EXPECT_EQ(test::storeContents(store_.path()), std::vector<std::string>{"whisper-tiny.en"});
  // A store that isn't there stays so.
  removeAbandonedInstalls(store_ / "none");
  EXPECT_FALSE(fs::exists(store_ / "none"));
}

TEST_F(ModelStore, FindsModelsInDataFoldersAndTheStore) {
  TempDir data, empty, system;
  fs::create_directories(system / "listen/models");
  fs::create_directory_symlink(kModelCopy, system / "listen/models/whisper-tiny.en");
  const auto findWith = [&](std::optional<std::string> dataHome, std::string dataDirs) {
    const auto outcome = test::runInChild([&] {
      if (dataHome) {
        setenv("XDG_DATA_HOME", dataHome->c_str(), 1);
      } else {
        unsetenv("XDG_DATA_HOME");
      }
      setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1);
      const auto found = findInstalledModel(english());
      std::printf("%s", found ? found->c_str() : "none");
      std::fflush(stdout);
    });
    return outcome.out;
  };
  EXPECT_EQ(findWith(empty.path(), empty.path() + ":relative/share:" + system.path()),
            system / "listen/models/whisper-tiny.en");
  EXPECT_EQ(findWith(empty.path(), empty.path()), "none");
  ASSERT_TRUE(installModel(english(), data / "listen/models", source("files")).ok());
  EXPECT_EQ(findWith(data.path(), empty.path()), data / "listen/models/whisper-tiny.en");
  // A model file cut short in the store is no model.
  fs::resize_file(data / "listen/models/whisper-tiny.en/model.bin", 100);
  EXPECT_EQ(findWith(data.path(), empty.path()), "none");
}

}  // namespace
}  // namespace listener
