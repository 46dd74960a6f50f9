#include "platform/speech/locale.h"

#include <cstdlib>

namespace listener {
namespace {

bool isAsciiLetters(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string withCase(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Locale currentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return Locale{value};
  }
  return Locale{"C"};
}

std::optional<std::string> languageAndRegion(const Locale& locale) {
  // language_REGION[.codeset][@modifier], with '-' accepted for '_'.
  std::string id = locale.identifier;
  id = id.substr(0, id.find('@'));
  id = id.substr(0, id.find('.'));
  const auto separator = id.find_first_of("_-");
  if (separator == std::string::npos) return std::nullopt;
  const std::string language = id.substr(0, separator);
  const std::string region = id.substr(separator + 1);
  if (!isAsciiLetters(language) || !isAsciiLetters(region)) return std::nullopt;
  if (language.size() > 3 || region.size() != 2) return std::nullopt;
  return withCase(language, false) + "-" + withCase(region, true);
}

}  // namespace listener
