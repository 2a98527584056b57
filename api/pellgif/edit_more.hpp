// Edits of the fields of an existing file, beside the page edits of
// pellgif.hpp: delays, disposals, the loop count and a page's comment, as
// the tool's `set` changes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellgif {

// What setFields changes; every field left unset stays as it is.
struct FieldChanges {
  // The pages whose delay and disposal change (from 1, as describe()
  // numbers them); empty: every page.
  std::vector<int> pages;
  std::optional<int> delay;     // milliseconds, 0 to 655350, rounded to the nearest 10 ms
  std::optional<int> disposal;  // 0 to 7
  bool changeLoop = false;
  std::optional<uint16_t> loop;  // with changeLoop: the new count (0 forever), none: no block
  bool changeComment = false;
  // With changeComment: the comment of the first page of `pages` (page 1
  // when empty); none removes that page's own comment.
  std::optional<std::string> comment;
};

// Writes the file anew with the changes, page by page: every page keeps
// its pixels and palette, and its other fields; the screen, the global
// table, the background index and the comments after the last page stay.
// The new file is checked against what it must hold and then takes the
// old one's place (same permissions); on any failure the file is
// unchanged. A file with blocks the rewrite would lose (text pages,
// application or unknown extensions, two comments before one page) is
// refused with GIF_E_FORMAT, and so is a value out of range.
void setFields(const std::filesystem::path& path, const FieldChanges& changes);

}  // namespace pellgif
