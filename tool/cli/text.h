// Text forms of bytes that may be anything (comments, file names): a JSON
// string that stays valid JSON, and a quoted form for the terminal.
#pragma once

#include <optional>
#include <string>

namespace pellgif_tool {

// A JSON string: valid UTF-8 as it stands, control characters escaped, and
// each byte that is not UTF-8 as the code point of the same value
// (\u00XX), so that the text stays valid JSON.
std::string jsonString(const std::string& s);

// The number, or null.
std::string jsonOptional(const std::optional<int>& value);

// A quoted form for the terminal: printable UTF-8 as it stands, the rest
// as C escapes.
std::string quoted(const std::string& s);

}  // namespace pellgif_tool
