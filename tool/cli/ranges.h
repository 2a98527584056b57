// Page ranges of the command line. A RANGE is a comma list of items, each
// `N` (page N), `N-M` (pages N to M), `N-` (page N to the last page) or
// `last`; pages count from 1 as info numbers them. A range is parsed on
// its own, so that a malformed one is refused before any file is read,
// and then resolved against a file's page count into the sorted list of
// the distinct pages it names.
#pragma once

#include <string>
#include <vector>

namespace pellgif_tool {

// Pages `first` to `last` of one item; kLastPage stands for the file's
// last page. `last` is `N` as `{N, N}`, `N-` as `{N, kLastPage}`.
struct RangeItem {
  static constexpr int kLastPage = 0;
  int first = kLastPage;
  int last = kLastPage;
};

// Parses `text` into its items. False with a message in `error` (naming
// the text and the form a RANGE takes) when it is malformed: an empty item,
// a page 0, a number that is not plain decimal digits, an item that runs
// backwards (5-2) or any other form.
bool parsePageRange(const std::string& text, std::vector<RangeItem>& items, std::string& error);

// The distinct pages of `items` in a file of `pageCount` pages, sorted.
// False with a message in `error` when an item names a page past the
// last one.
bool resolvePageRange(const std::vector<RangeItem>& items, int pageCount, std::vector<int>& pages,
                      std::string& error);

// Both steps at once.
bool pageRange(const std::string& text, int pageCount, std::vector<int>& pages, std::string& error);

}  // namespace pellgif_tool
