/*
 * Turns the text of a page range into page numbers in two steps joined by a list of items.
 * parsePageRange cuts the text at commas and has parseItem judge each piece; resolvePageRange
 * later puts the page count in place of kLastPage, expands the items, sorts them and drops
 * repeats. When either step refuses its input, it leaves its output list empty and the reason in
 * `error`; on success `error` is not touched.
 */
#include "cli/ranges.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace pellgif_tool {

namespace {

// A page number of plain decimal digits, 1 or more; false otherwise.
bool parsePage(std::string_view text, int& page) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines overflow `value` and come back as an error code; where long is wider than int,
  // 2147483648 fits it and is stopped by the int limit. Leading zeros pass, so "007" is page 7.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > std::numeric_limits<int>::max())
    return false;
  page = int(value);
  return true;
}

// Why `item` is not an item, or empty when it is one (then in `out`).
std::string parseItem(std::string_view item, RangeItem& out) {
  if (item.empty()) return "an empty item";
  if (item == "last") {
    out = {RangeItem::kLastPage, RangeItem::kLastPage};
    return "";
  }
  const std::string shown = "'" + std::string(item) + "'";
  // The first dash splits the item, so "1-2-3" leaves "2-3" as its end and "-3" an empty start;
  // parsePage refuses both.
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    int page = 0;
    if (!parsePage(item, page)) return shown + " is not a page number from 1";
    out = {page, page};
    return "";
  }
  int first = 0, last = 0;
  std::string_view to = item.substr(dash + 1);
  if (!parsePage(item.substr(0, dash), first) || (!to.empty() && !parsePage(to, last)))
    return shown + " is not N-M or N- with page numbers from 1";
  if (to.empty()) {
    // kLastPage is 0, which cannot be mistaken for a typed page because parsePage refuses 0.
    out = {first, RangeItem::kLastPage};
    return "";
  }
  if (last < first) return shown + " runs backwards";
  out = {first, last};
  return "";
}

}  // namespace

bool parsePageRange(const std::string& text, std::vector<RangeItem>& items, std::string& error) {
  items.clear();
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    RangeItem item;
    std::string why = parseItem(rest.substr(0, comma), item);
    if (!why.empty()) {
      error = "'" + text + "' is not a page range: " + why +
              " (a RANGE is N, N-M, N- or last, or a comma list of them)";
      items.clear();
      return false;
    }
    items.push_back(item);
    if (comma == std::string_view::npos) return true;
    // After "1," the rest is empty and the loop runs once more, which refuses the closing comma as
    // an empty item.
    rest.remove_prefix(comma + 1);
  }
}

bool resolvePageRange(const std::vector<RangeItem>& items, int pageCount, std::vector<int>& pages,
                      std::string& error) {
  pages.clear();
  for (const RangeItem& item : items) {
    const int first = item.first == RangeItem::kLastPage ? pageCount : item.first;
    const int last = item.last == RangeItem::kLastPage ? pageCount : item.last;
    // An open item can start past the end: "6-" in a file of 5 gives first 6 and last 5. The test
    // comes before the expansion, so a huge range never fills the list.
    const int highest = std::max(first, last);
    if (pageCount < 1 || highest > pageCount) {
      error = "no page " + std::to_string(std::max(highest, 1)) + " (the file has " +
              std::to_string(pageCount) + ")";
      pages.clear();
      return false;
    }
    for (int page = first; page <= last; ++page) pages.push_back(page);
  }
  // unique drops equal neighbours alone, so the sort must come first.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return true;
}

bool pageRange(const std::string& text, int pageCount, std::vector<int>& pages,
               std::string& error) {
  std::vector<RangeItem> items;
  return parsePageRange(text, items, error) && resolvePageRange(items, pageCount, pages, error);
}

}  // namespace pellgif_tool
