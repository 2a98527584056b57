// Output names of pages: the directives a pattern may hold, what they give,
// and the patterns that must be refused.
#include "cli/output.h"

#include <gtest/gtest.h>

namespace pellgif_tool {
namespace {

TEST(OutputPattern, FillsThePageNumber) {
  struct Case {
    const char* pattern;
    int page;
    const char* want;
  } cases[] = {
      {"p%d.png", 7, "p7.png"},
      {"p%d.png", 123, "p123.png"},
      {"p%03d.png", 7, "p007.png"},
      {"p%03d.png", 1234, "p1234.png"},
      {"%01d", 5, "5"},
      {"%09d-x", 42, "000000042-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(validPattern(c.pattern));
    EXPECT_EQ(fillPattern(c.pattern, c.page), c.want);
  }
}

TEST(OutputPattern, RefusesAnyOtherPercent) {
  for (const char* pattern :
       {"p.png", "p%s.png", "p%d%d.png", "p%03d%d.png", "p%0d.png", "p%00d.png", "p%10d.png",
        "p%3d.png", "p%%d.png", "p%", "p%0", "p%05", "dir%/a%02d.png", "p%x.png"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(validPattern(pattern));
  }
}

}  // namespace
}  // namespace pellgif_tool
