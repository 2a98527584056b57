// The sheet: its size, the frames in its tiles, and the labels under them.
#include "sheet/sheet.h"

#include <gtest/gtest.h>

namespace pellgif_tool {
namespace {

TEST(Sheet, Placeholder) {}

}  // namespace
}  // namespace pellgif_tool
