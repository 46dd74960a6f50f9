// Locales: the user's current one, and what makes two locales equivalent.
#pragma once

#include <optional>
#include <string>

#include "platform/speech/speech.h"

namespace listener {

// The user's current locale: LC_ALL, then LC_MESSAGES, then LANG, the first
// that is set and not empty; "C" when none is.
Locale currentLocale();

// "en-US" for "en_US", "en-us", "en_US.UTF-8", "EN-us@euro"; none for a
// locale without both a language and a region ("C", "POSIX", "en", "../x").
std::optional<std::string> languageAndRegion(const Locale& locale);

}  // namespace listener
