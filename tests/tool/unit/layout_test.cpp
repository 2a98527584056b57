// The block map of edits, built on the filter's: which blocks stand with
// which image, what trails the last one, the closing comment set and
// removed, and bytes that end anywhere without a read past them.
#include "cli/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "gif_builder.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {
namespace {

using pellgif::test::Bytes;
using pellgif::test::GifBuilder;

// A file holding `bytes`, removed at the end of the scope.
struct GifFile {
  // EXPECT is used because a fatal gtest assertion returns from the function and so cannot stand
  // in a constructor. mkstemp fills in the X's of `name` in place, which is why `path` is taken
  // after the call.
  explicit GifFile(const Bytes& bytes) {
    char name[] = "/tmp/pellgif-layout-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      close(fd);
    }
  }
  ~GifFile() { unlink(path.c_str()); }
  Bytes read() const {
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(readWhole(path, bytes, error)) << error;
    return bytes;
  }
  std::string path;
};

// The result is computed before `file` goes out of scope and unlinks the file, so callers check
// `layout` when the file is already gone.
bool mapBytes(const Bytes& bytes, FileLayout& layout) {
  GifFile file(bytes);
  return mapLayout(file.path, layout);
}

// Appends a 1x1 image that uses index 1, the last entry of a two-colour table. The code size is 2
// because GIF has no smaller one, even for two colours. No trailer is added, so more blocks can
// follow on the same builder.
GifBuilder& onePixel(GifBuilder& b) { return b.gce(0, 10, 0).image(0, 0, 1, 1).lzwPixels(2, {1}); }

TEST(FileLayout, BlocksGoWithTheImageAfterThemAndTrailersStandApart) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1).loop(0).comment("one");
  // Page 1 starts at byte 38: 13 bytes of signature and screen descriptor, 6 for two colours of
  // three bytes, 19 for the loop block. The loop block belongs to the file, the comment after it
  // already to the page.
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
  ASSERT_TRUE(mapBytes(b.bytes(), layout));
  ASSERT_EQ(layout.images.size(), 2u);
  EXPECT_EQ(layout.leadingOthers, 0);
  EXPECT_EQ(layout.images[0].first, page1);
  EXPECT_EQ(layout.images[0].end, page2);
  EXPECT_EQ(layout.images[0].comment, "one");
  EXPECT_EQ(layout.images[1].first, page2);
  // With two comments in front of an image, the later one gives the text while both are counted;
  // the XMP block is the one in `others`.
  EXPECT_EQ(layout.images[1].comment, "three");
  EXPECT_EQ(layout.images[1].comments, 2);
  EXPECT_EQ(layout.images[1].others, 1);
  EXPECT_EQ(layout.trailingFirst, trailing);
  // The stream ends where the trailer byte stands, so neither that byte nor the two raw bytes
  // after it are included.
  EXPECT_EQ(layout.streamEnd, end);
  EXPECT_FALSE(layout.trailingText);
  ASSERT_EQ(layout.closingComments.size(), 1u);
  EXPECT_EQ(layout.closingComments[0].first, trailing);
  EXPECT_EQ(layout.closingComments[0].end, end);
}

TEST(FileLayout, AnEmptyCommentIsAComment) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1).comment("");
  onePixel(b);
  onePixel(b).trailer();
  FileLayout layout;
  ASSERT_TRUE(mapBytes(b.bytes(), layout));
  ASSERT_EQ(layout.images.size(), 2u);
  // An empty comment must give an optional that holds an empty string, while image 2, with no
  // comment block, must give one that holds nothing.
  EXPECT_EQ(layout.images[0].comment, std::string());
  EXPECT_EQ(layout.images[0].comments, 1);
  EXPECT_FALSE(layout.images[1].comment);
}

TEST(FileLayout, OnlyTheNetscapeBlockIsALoopBlock) {
  // Any other application block in front of page 1 is one a file written
  // anew would lose.
  for (const char* id : {"NETSCAPE2.0", "ANIMEXTS1.0"}) {
    SCOPED_TRACE(id);
    GifBuilder b;
    b.header().screen(1, 1, 0x80).colorTable(1).application(id, {1, 0, 0});
    onePixel(b).trailer();
    FileLayout layout;
    ASSERT_TRUE(mapBytes(b.bytes(), layout));
    EXPECT_EQ(layout.leadingOthers, std::string(id) == "NETSCAPE2.0" ? 0 : 1);
  }
}

TEST(FileLayout, TheClosingCommentIsSetAndRemovedInFrontOfTheTrailer) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1).comment("page");
  onePixel(b);
  const size_t lastPage = b.size();
  // Both files are copies of the same builder, so their first `lastPage` bytes are equal and can
  // be compared after each edit.
  GifBuilder closed = b;
  closed.comment("one").application("XMP DataXMP", {1}).comment("two").trailer();
  GifBuilder open = b;
  open.trailer();
  // A GIF sub-block holds at most 255 bytes, so this text needs three of them: 255, 255 and 90.
  const std::string longText(600, 'x');
  struct Case {
    const char* what;
    Bytes before;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"replaced", closed.bytes(), "new"},
      {"removed", closed.bytes(), std::nullopt},
      {"added", open.bytes(), longText},
      {"none to remove", open.bytes(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GifFile file(c.before);
    std::string error;
    ASSERT_TRUE(setClosingComment(file.path, c.text, error)) << error;
    FileLayout layout;
    ASSERT_TRUE(mapLayout(file.path, layout));
    // Setting a text must leave one comment even where "one" and "two" stood, and removing must
    // take both. Removing where there is none still succeeds.
    EXPECT_EQ(layout.closingComments.size(), c.text ? 1u : 0u);
    std::optional<std::string> shown;
    // Read back through the library as well, so that the map is not the only judge of what was
    // written.
    ASSERT_EQ(pellgif::tryClosingComment(file.path, shown), GIF_OK);
    EXPECT_EQ(shown, c.text);
    // The page and its comment are untouched, other blocks stay.
    const Bytes after = file.read();
    EXPECT_TRUE(
        std::equal(after.begin(), after.begin() + std::ptrdiff_t(lastPage), c.before.begin()));
    EXPECT_EQ(after.back(), 0x3B);
    std::optional<std::string> pageComment;
    ASSERT_EQ(pellgif::tryComment(file.path, 1, pageComment), GIF_OK);
    EXPECT_EQ(pageComment, "page");
  }
}

TEST(FileLayout, TextPagesAndForeignLeadingBlocksAreSeen) {
  GifBuilder b;
  b.header().screen(8, 8, 0x80).colorTable(1).application("XMP DataXMP", {1});
  // A text block goes with the image after it: "A" marks image 2, and "B", with no image behind
  // it, is reported as trailing text.
  onePixel(b).plainText(0, 0, 8, 8, 8, 8, 1, 0, "A");
  onePixel(b).plainText(0, 0, 8, 8, 8, 8, 1, 0, "B").trailer();
  FileLayout layout;
  ASSERT_TRUE(mapBytes(b.bytes(), layout));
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
    // Either answer is allowed for a cut file; only a layout that was accepted has to keep its
    // offsets inside the cut.
    if (!mapBytes(cut, layout)) continue;
    EXPECT_LE(layout.streamEnd, cut.size());
    EXPECT_LE(layout.trailingFirst, layout.streamEnd);
    for (const ImageBlocks& image : layout.images) EXPECT_LE(image.end, cut.size());
  }
  FileLayout layout;
  EXPECT_FALSE(mapBytes({'G', 'I', 'F'}, layout));
  // A well-formed file without a single image is refused too.
  EXPECT_FALSE(mapBytes(GifBuilder().header().screen(1, 1).trailer().bytes(), layout));
}

}  // namespace
}  // namespace pellgif_tool
