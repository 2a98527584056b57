/*
 * Both string forms walk the bytes from the front and ask utf8Length how far the next character
 * reaches. A valid sequence of two or more bytes is copied whole, and a single byte is copied or
 * escaped by its value. A length of 0 marks a byte that is not UTF-8: it is escaped alone and the
 * walk moves on by one, so the loop ends on broken input too.
 */
#include "cli/text.h"

#include <cstdint>
#include <cstdio>

namespace pellgif_tool {

namespace {

// Length of the UTF-8 sequence at `at`, or 0 when it is not valid UTF-8.
size_t utf8Length(const std::string& s, size_t at) {
  auto byte = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t lead = byte(at);
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 would pass U+10FFFF; none of them can start a sequence.
  size_t n = lead < 0x80                    ? 1
             : lead >= 0xC2 && lead <= 0xDF ? 2
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                            : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
  if (n == 3) {
    if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(at + 1) >= 0xA0) return 0;  // surrogate
  }
  if (n == 4) {
    if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
    // 0xF4 0x90 would be U+110000, one past the last code point.
    if (lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
  }
  return n;
}

}  // namespace

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  char buffer[8];
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    size_t n = utf8Length(s, i);
    if (n == 0) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
          } else {
            out += char(c);
          }
      }
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  char buffer[8];
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    size_t n = utf8Length(s, i);
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (n == 1 && c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else {
      // Takes control characters other than the newline, 0x7F and bytes that are not UTF-8: a tab
      // becomes \x09.
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
    ++i;
  }
  return out + "\"";
}

std::string jsonOptional(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace pellgif_tool
