// The host on the filter's block map: the closing comment (a comment
// after the last page) of files of few and of many blocks, and a stream
// without pages described as a file of no pages with its screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace pellgif::test {
namespace {

// Builds one stream per page count and asks three routes for the closing comment: the full
// description, the block list with hasClosingComment, and tryClosingComment. They have to agree
// whether or not the blocks fit the first mapping pass.
TEST(HostBlockMap, TheClosingCommentIsTheCommentAfterTheLastPage) {
  // 700 pages hold more blocks than the first pass of mapBlocks has room
  // for.
  for (int pages : {1, 3, 700}) {
    SCOPED_TRACE(pages);
    GifBuilder b;
    b.header().screen(1, 1, 0x80).colorTable(1).comment("first");
    for (int p = 0; p < pages; ++p) b.gce(0, 1, 0).image(0, 0, 1, 1).lzwPixels(2, {1});
    // Two comments follow the last page, so this also fixes which one counts: the later,
    // "closing".
    b.comment("not this one").comment("closing").trailer();
    TempFile file(b.bytes());
    pellgif::FileInfo d;
    ASSERT_EQ(statusName(pellgif::tryDescribe(file.path(), d)), statusName(GIF_OK));
    EXPECT_EQ(d.pageCount(), pages);
    EXPECT_EQ(d.closingComment, "closing");
    // The only comment ahead of the images stands before page 1, yet the last page is expected to
    // report it even at 700 pages. Comments after the last image must not replace it.
    EXPECT_EQ(d.pages.back().comment, "first");
    std::vector<GifBlock> blocks;
    ASSERT_EQ(pellgif::tryMapBlocks(file.path(), blocks), GIF_OK);
    // Each page adds a control block and an image, the three comments add three entries, and one
    // more entry completes the list: 6 for 1 page, 10 for 3, 1404 for 700.
    EXPECT_EQ(blocks.size(), size_t(2 * pages + 4));
    EXPECT_TRUE(pellgif::hasClosingComment(blocks));
    std::optional<std::string> closing;
    EXPECT_EQ(pellgif::tryClosingComment(file.path(), closing), GIF_OK);
    EXPECT_EQ(closing, "closing");
    pellgif::DescribeOptions withoutComments;
    withoutComments.withComments = false;
    // d still holds "closing" from the first call, so the check below also fails if a description
    // without comments leaves the old value in place.
    ASSERT_EQ(pellgif::tryDescribe(file.path(), d, withoutComments), GIF_OK);
    EXPECT_FALSE(d.closingComment);
  }
  // Streams that do hold a comment block but have no closing comment. In the first, the plain text
  // block after the comment counts as a page, so the comment is not last.
  const struct {
    const char* what;
    Bytes bytes;
  } none[] = {
      {"a comment before the last page", GifBuilder()
                                             .header()
                                             .screen(1, 1)
                                             .image(0, 0, 1, 1)
                                             .lzwPixels(2, {1})
                                             .comment("page 2")
                                             .plainText(0, 0, 1, 1, 8, 8, 1, 0, "A")
                                             .trailer()
                                             .bytes()},
      {"an empty closing comment", GifBuilder()
                                       .header()
                                       .screen(1, 1)
                                       .image(0, 0, 1, 1)
                                       .lzwPixels(2, {1})
                                       .comment("")
                                       .trailer()
                                       .bytes()},
      {"a stream without pages", GifBuilder().header().screen(3, 2).comment("c").trailer().bytes()},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes);
    pellgif::FileInfo d;
    ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
    EXPECT_FALSE(d.closingComment);
  }
}

TEST(HostBlockMap, AStreamWithoutPagesIsDescribedWithItsScreen) {
  GifBuilder b;
  // The low three bits of 0x81 are 1, which gives a table of 2^(1+1) = 4 colours, matching the
  // four listed. The palette read back is still expected to have 256 entries.
  b.header().screen(40, 30, 0x81, 2).colorTable({0x102030, 0x405060, 0, 0}).loop(7).trailer();
  TempFile file(b.bytes());
  pellgif::FileInfo d;
  ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
  EXPECT_EQ(d.pageCount(), 0);
  EXPECT_EQ(d.screenWidth, 40);
  EXPECT_EQ(d.screenHeight, 30);
  EXPECT_EQ(d.loopCount, 7);
  ASSERT_TRUE(d.hasGlobalPalette);
  EXPECT_EQ(d.backgroundIndex, 2);
  ASSERT_EQ(d.globalPalette.size(), 256u);
  EXPECT_EQ(d.globalPalette[1], (pellgif::Rgb{0x40, 0x50, 0x60}));
  // Not a GIF, or a stream cut short before its trailer, is refused.
  TempFile cut(Bytes(b.bytes().begin(), b.bytes().end() - 1));
  // Having no pages is accepted, but losing the single trailer byte is a read error.
  EXPECT_EQ(statusName(pellgif::tryDescribe(cut.path(), d)), statusName(GIF_E_READ));
}

}  // namespace
}  // namespace pellgif::test
