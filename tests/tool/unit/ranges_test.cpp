// Page ranges: the forms a RANGE takes, resolved against a page count, and
// the malformed or out-of-file ranges that must be refused with a message.
#include "cli/ranges.h"

#include <gtest/gtest.h>

namespace pellgif_tool {
namespace {

TEST(PageRange, ResolvesToSortedDistinctPages) {
  struct Case {
    const char* text;
    int pageCount;
    std::vector<int> want;
  } cases[] = {
      {"3", 5, {3}},   {"2-4", 5, {2, 3, 4}},   {"4-", 5, {4, 5}},
      {"5-", 5, {5}},  {"last", 5, {5}},        {"last", 1, {1}},
      {"2-2", 5, {2}}, {"5,1,3", 5, {1, 3, 5}}, {"2-4,3-5,last,1", 5, {1, 2, 3, 4, 5}},
      {"007", 9, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with a stale entry, so a result that is appended instead of replaced shows up.
    std::vector<int> pages = {99};
    std::string error;
    EXPECT_TRUE(pageRange(c.text, c.pageCount, pages, error)) << error;
    EXPECT_EQ(pages, c.want);
  }
}

TEST(PageRange, RefusesMalformedRangesBeforeAnyFile) {
  // parsePageRange is given no page count, so these fail on form alone. `last` stands only by
  // itself, not as an end of a range, and the twenty-digit number, too big for 64 bits, must be
  // refused rather than wrap.
  for (const char* text :
       {"",  ",",  "1,", ",1", "1,,2", "0",   "0-3",   "-3",     "3-1",  "1-2-3",
        "a", "1a", "+1", " 1", "1 ",   "1.5", "last-", "2-last", "LAST", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    std::vector<RangeItem> items;
    std::string error;
    EXPECT_FALSE(parsePageRange(text, items, error));
    EXPECT_TRUE(items.empty());
    EXPECT_NE(error.find("is not a page range"), std::string::npos) << error;
    EXPECT_NE(error.find("N, N-M, N- or last"), std::string::npos) << error;
  }
}

TEST(PageRange, RefusesPagesPastTheLast) {
  // The message names the end of a closed range, so 3-7 reports 7 and not 6, but the start of an
  // open one. In a file of no pages `last` reports page 1. The range up to 2147483647 ends at the
  // largest 32-bit int, where a counter stepping past it would overflow.
  struct Case {
    const char* text;
    int pageCount;
    const char* want;
  } cases[] = {
      {"6", 5, "no page 6 (the file has 5)"},
      {"1,3-7", 5, "no page 7 (the file has 5)"},
      {"6-", 5, "no page 6 (the file has 5)"},
      {"last", 0, "no page 1 (the file has 0)"},
      {"1-2147483647", 5, "no page 2147483647 (the file has 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> pages;
    std::string error;
    EXPECT_FALSE(pageRange(c.text, c.pageCount, pages, error));
    // Nothing is handed out in part: in "1,3-7" page 1 exists, yet the list stays empty.
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(error, c.want);
  }
}

}  // namespace
}  // namespace pellgif_tool
