// The cache of cut-down dictionaries, on small files of its own.
#include "platform/speech/lexicon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "support/process.h"

namespace listener {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Model {
  TempDir folder;
  ModelPaths paths{folder / "am", folder / "lm", folder / "dict"};
  Model() {
    put(paths.dictionary, "a AH\nabc AE B K\na(2) EY\n\nb B IY\nc(1) S IY\n  d D IY\nc S IY\n");
    put(paths.languageModel, "a b c");
  }
};

const auto knowsAB = [](const std::string& word) { return word == "a" || word == "b"; };

TEST(Lexicon, HoldsTheEntriesOfTheKnownWordsAndIsFoundAgain) {
  Model model;
  TempDir cache;
  EXPECT_FALSE(findLexicon(cache.path(), model.paths));
  const auto written = writeLexicon(cache / "lexicons", model.paths, knowsAB);
  ASSERT_TRUE(written);
  EXPECT_EQ(contents(*written), "a AH\na(2) EY\nb B IY\n");
  EXPECT_EQ(findLexicon(cache / "lexicons", model.paths), written);
  // Only the lexicon is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache / "lexicons"), fs::directory_iterator()), 1);
}

TEST(Lexicon, IsNotUsedOnceDamagedOrWhenTheModelChanged) {
  const std::pair<const char*, std::function<void(Model&, const fs::path& lexicon)>> cases[] = {
      {"a byte of the lexicon changed",
       [](Model&, const fs::path& lexicon) {
         std::string text = contents(lexicon);
         text[2] = 'X';
         put(lexicon, text);
       }},
      {"the lexicon cut short", [](Model&, const fs::path& lexicon) { fs::resize_file(lexicon, 5); }},
      {"the lexicon empty", [](Model&, const fs::path& lexicon) { fs::resize_file(lexicon, 0); }},
      {"a word added to the dictionary",
       [](Model& model, const fs::path&) { std::ofstream(model.paths.dictionary, std::ios::app) << "e IY\n"; }},
      {"the language model replaced",
       [](Model& model, const fs::path&) {
         fs::remove(model.paths.languageModel);
         put(model.paths.languageModel, "a b c d");
       }},
      {"the dictionary gone", [](Model& model, const fs::path&) { fs::remove(model.paths.dictionary); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Model model;
    TempDir cache;
    const auto written = writeLexicon(cache.path(), model.paths, knowsAB);
    ASSERT_TRUE(written);
    change(model, *written);
    EXPECT_FALSE(findLexicon(cache.path(), model.paths));
    // A damaged lexicon is removed; one of a changed model is not found.
    EXPECT_EQ(fs::exists(*written), std::string_view(name).find("lexicon") == std::string_view::npos);
  }
}

TEST(Lexicon, TheCacheKeepsTheFourUsedLast) {
  TempDir cache;
  Model models[5];
  std::vector<fs::path> written;
  for (size_t i = 0; i < 4; ++i) {
    written.emplace_back(*writeLexicon(cache.path(), models[i].paths, knowsAB));
    // Written an hour apart, the first the longest ago.
    fs::last_write_time(written[i], fs::file_time_type::clock::now() - std::chrono::hours(4 - i));
  }
  // The first is used, then a fifth is written: the second goes.
  ASSERT_EQ(findLexicon(cache.path(), models[0].paths), written[0].string());
  written.emplace_back(*writeLexicon(cache.path(), models[4].paths, knowsAB));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(written[i]), i != 1) << i;
}

TEST(Lexicon, ACacheThatCantBeWrittenOrADictionaryThatCantBeReadGivesNone) {
  Model model;
  EXPECT_FALSE(writeLexicon("/proc/self/lexicons", model.paths, knowsAB));
  EXPECT_FALSE(findLexicon("/proc/self/lexicons", model.paths));
  TempDir cache;
  ModelPaths missing = model.paths;
  missing.dictionary = model.folder / "nothing";
  EXPECT_FALSE(writeLexicon(cache.path(), missing, knowsAB));
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

}  // namespace
}  // namespace listener
