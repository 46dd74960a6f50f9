#include "base/utf8.h"

#include <cstdint>

namespace listener::utf8 {

size_t validSequence(std::string_view s, size_t* subpart) {
  size_t ignored = 0;
  size_t& prefix = subpart != nullptr ? *subpart : ignored;
  prefix = 1;
  if (s.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return 0;
    const uint8_t b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    prefix = i + 1;
  }
  return length;
}

char32_t decode(std::string_view sequence) {
  const auto* s = reinterpret_cast<const unsigned char*>(sequence.data());
  const size_t length = sequence.size();
  if (length == 1) return s[0];
  char32_t c = s[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (s[i] & 0x3F);
  return c;
}

}  // namespace listener::utf8
