// The block map of edits: which blocks stand with which image, what
// trails the last one, and bytes that end anywhere without a read past
// them.
#include "cli/layout.h"

#include <gtest/gtest.h>

#include "gif_builder.h"

namespace pellgif_tool {
namespace {

using pellgif::test::Bytes;
using pellgif::test::GifBuilder;

GifBuilder& onePixel(GifBuilder& b) { return b.gce(0, 10, 0).image(0, 0, 1, 1).lzwPixels(2, {1}); }

TEST(FileLayout, BlocksGoWithTheImageAfterThemAndTrailersStandApart) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1).loop(0).comment("one");
  const size_t page1 = 13 + 6 + 19;
  onePixel(b);
  const size_t page2 = b.size();
  b.comment("two").comment("three").application("XMP DataXMP", {1, 2});
  onePixel(b);
  const size_t trailing = b.size();
  b.comment("the end");
  const size_t end = b.size();
  b.trailer().raw({0xAA, 0xBB});

  FileLayout layout;
  ASSERT_TRUE(mapLayout(b.bytes(), layout));
  ASSERT_EQ(layout.images.size(), 2u);
  EXPECT_EQ(layout.leadingOthers, 0);
  EXPECT_EQ(layout.images[0].first, page1);
  EXPECT_EQ(layout.images[0].end, page2);
  EXPECT_EQ(layout.images[0].comment, "one");
  EXPECT_EQ(layout.images[1].first, page2);
  EXPECT_EQ(layout.images[1].comment, "three");
  EXPECT_EQ(layout.images[1].comments, 2);
  EXPECT_EQ(layout.images[1].others, 1);
  EXPECT_EQ(layout.trailingFirst, trailing);
  EXPECT_EQ(layout.streamEnd, end);
  EXPECT_FALSE(layout.trailingText);
}

TEST(FileLayout, TextPagesAndForeignLeadingBlocksAreSeen) {
  GifBuilder b;
  b.header().screen(8, 8, 0x80).colorTable(1).application("XMP DataXMP", {1});
  onePixel(b).plainText(0, 0, 8, 8, 8, 8, 1, 0, "A");
  onePixel(b).plainText(0, 0, 8, 8, 8, 8, 1, 0, "B").trailer();
  FileLayout layout;
  ASSERT_TRUE(mapLayout(b.bytes(), layout));
  EXPECT_EQ(layout.leadingOthers, 1);
  ASSERT_EQ(layout.images.size(), 2u);
  EXPECT_FALSE(layout.images[0].text);
  EXPECT_TRUE(layout.images[1].text);
  EXPECT_TRUE(layout.trailingText);
}

TEST(FileLayout, EveryCutOfAFileIsMappedOrRefusedWithinItsBytes) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1).comment("c");
  onePixel(b).comment("after");
  onePixel(b).trailer();
  const Bytes& whole = b.bytes();
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
    FileLayout layout;
    if (!mapLayout(cut, layout)) continue;
    EXPECT_LE(layout.streamEnd, cut.size());
    EXPECT_LE(layout.trailingFirst, layout.streamEnd);
    for (const ImageBlocks& image : layout.images) EXPECT_LE(image.end, cut.size());
  }
  FileLayout layout;
  EXPECT_FALSE(mapLayout({'G', 'I', 'F'}, layout));
  EXPECT_FALSE(mapLayout(GifBuilder().header().screen(1, 1).trailer().bytes(), layout));
}

}  // namespace
}  // namespace pellgif_tool
