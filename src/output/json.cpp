#include "output/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace listener::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// valid. For an invalid one, `*subpart` receives the length of its maximal
// prefix that could still have begun a valid sequence (at least 1).
size_t validSequence(std::string_view s, size_t* subpart) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  *subpart = 1;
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
    *subpart = i + 1;
  }
  return length;
}

void writeString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t subpart = 1;
    const size_t length =
        static_cast<uint8_t>(text[i]) < 0x80 ? 1 : validSequence(text.substr(i), &subpart);
    if (length == 0) {
      out.append(kReplacement);
      i += subpart;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '/': out.append("\\/"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
          // U+007F is not required to be escaped, but a raw DEL helps no reader.
          out.append("\\u00");
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

bool writeNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char digits[32];
  // Shortest text that reads back to the same double; always valid JSON
  // ("1e-07", "1.5", "1e+300"), as to_chars never writes "inf" for a finite value.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  if (ec != std::errc()) return false;
  out.append(digits, end);
  return true;
}

}  // namespace

std::optional<std::string> write(const Event& event) {
  std::string out;
  out.reserve(64);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : event.entries()) {
    if (!first) out.push_back(',');
    first = false;
    writeString(out, key);
    out.push_back(':');
    if (const auto* text = std::get_if<std::string>(&value)) {
      writeString(out, *text);
    } else if (!writeNumber(out, std::get<double>(value))) {
      return std::nullopt;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace listener::json
