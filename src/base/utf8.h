// UTF-8, as the listener reads it in the texts it writes out.
#pragma once

#include <cstddef>
#include <string_view>

namespace listener::utf8 {

// The length of the valid UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
// For an invalid one, `*subpart` (when given) receives the length of its
// longest prefix that could still have begun a valid sequence, at least 1:
// what one replacement character stands for.
size_t validSequence(std::string_view s, size_t* subpart = nullptr);

// The code point of `sequence`, one whole valid sequence.
char32_t decode(std::string_view sequence);

}  // namespace listener::utf8
