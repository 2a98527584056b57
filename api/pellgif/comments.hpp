// Every page's comment, read once for a whole file: the comments stand
// where one walk of the file found them (the filter's block map, or the
// positions its kept state reports), and each one the pages show is read
// once, through one open file (fltComment with GIF_OPT_COMMENT_AT). A job
// over every page of a file of many pages then reads its comments in time
// that grows with the file, where asking comment() for each page walks
// the file from its start each time.
//
// Included by pellgif.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellgif.hpp"

namespace pellgif {

// The comment in effect at each page, the texts shared: a file of 100,000
// pages that all show one comment holds its text once.
struct PageComments {
  // The distinct comments the pages show, in the order the pages first
  // show them, bytes as stored.
  std::vector<std::string> texts;
  // For page p (from 1): the index into `texts` of its comment at
  // pageText[p - 1], or -1 when none is in effect (or an empty one).
  std::vector<int32_t> pageText;
  // Pages of the file that the walk could not reach (a damaged file read
  // tolerantly): page numbers above pageText.size() are not covered.
  int pageCount() const { return int(pageText.size()); }
  // The comment of page `number`; null when none is in effect, or when the
  // page is not covered.
  const std::string* of(int number) const;
};

// Every page's comment, as tryComment() gives it page by page, from one
// map of the file's blocks and one open file. With `tolerant`, a file
// damaged after its header covers the pages mapped before the damage
// (GIF_OK); without, the damage's status is returned.
int32_t tryPageComments(const std::filesystem::path& path, PageComments& out,
                        bool tolerant = false);

// The comments at `positions` (FileInfoRecord::commentPosition values,
// one per page; 0 for none), read through one open file: out.pageText[i]
// for positions[i]. Equal positions share a text, which is read once. On a
// failure, out.pageText covers the positions before the one whose comment
// could not be read.
int32_t tryCommentsAt(const std::filesystem::path& path, std::span<const int32_t> positions,
                      PageComments& out);

}  // namespace pellgif
