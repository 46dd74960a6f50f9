#include "output/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/utf8.h"

namespace listener::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void writeString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t subpart = 1;
    const size_t length =
        static_cast<uint8_t>(text[i]) < 0x80 ? 1 : utf8::validSequence(text.substr(i), &subpart);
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
