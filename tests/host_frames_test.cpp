// Tests of the host's readers on files that declare more than they hold:
// the pixel budget refuses pages and canvases before their buffers exist,
// the coalesced canvas is the logical screen whatever the pages claim, and
// files without pixels (no page, pages of no area, the only page cut short
// before its data) read as browsers show them.
#include <gtest/gtest.h>

#include "gif_builder.h"
#include "host.h"
#include "pages.h"
#include "test_util.h"

namespace {

using pellgif::test::GifBuilder;
using pellgif::test::statusName;
using pellgif::test::TempFile;

// A file whose screen is `screenW` x `screenH` with one 2x2 page at
// `left`, `top`, every pixel index 1 (white).
TempFile pageOnScreen(uint16_t screenW, uint16_t screenH, uint16_t left, uint16_t top,
                      uint16_t width = 2, uint16_t height = 2) {
  GifBuilder gif;
  gif.header().screen(screenW, screenH, 0x80).colorTable({0x000000, 0xFFFFFF});
  gif.image(left, top, width, height);
  gif.lzwPixels(2, std::vector<uint8_t>(size_t(width) * height, 1));
  return TempFile(gif.trailer().bytes());
}

TEST(HostBudget, RefusesPagesAndCanvasesBeforeAllocating) {
  struct Case {
    const char* what;
    uint16_t screenW, screenH, left, top, width, height;
    uint64_t maxPixels;
    bool pageRefused;    // PageReader::load of page 1
    bool canvasRefused;  // FrameReader::open
  };
  const Case cases[] = {
      {"a 65535x65535 screen, small page", 65535, 65535, 0, 0, 2, 2, 0, false, false},
      {"a 65535x65535 screen, default budget", 65535, 65535, 0, 0, 2, 2,
       pellhost::kDefaultMaxPixels, false, true},
      {"a page at a huge offset", 65535, 65535, 65533, 65533, 2, 2, pellhost::kDefaultMaxPixels,
       false, true},
      {"a page just over a budget of 3", 4, 4, 0, 0, 2, 2, 3, true, true},
      {"a page exactly at the budget", 2, 2, 0, 0, 2, 2, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The budget 0 case only describes, it never loads the huge screen.
    TempFile file = pageOnScreen(c.screenW, c.screenH, c.left, c.top, c.width, c.height);
    pellhost::PageReader pages;
    ASSERT_EQ(pages.open(file.path(), {false, c.maxPixels}), GIF_OK);
    pellhost::Image image;
    EXPECT_EQ(pages.load(1, image), c.pageRefused ? pellhost::HOST_E_TOO_LARGE : GIF_OK);
    if (c.pageRefused) {
      EXPECT_TRUE(image.indices.empty());
    }
    if (c.maxPixels == 0) continue;
    pellhost::FrameReader frames;
    EXPECT_EQ(frames.open(file.path(), {false, c.maxPixels}),
              c.canvasRefused ? pellhost::HOST_E_TOO_LARGE : GIF_OK);
  }
  // Sizes that would wrap in 32 bits.
  EXPECT_FALSE(pellhost::withinBudget(65536, 65536, uint64_t(1) << 31));
  EXPECT_FALSE(pellhost::withinBudget(uint64_t(1) << 32, 1, uint64_t(1) << 40));
  EXPECT_TRUE(pellhost::withinBudget(65535, 65535, 0));
}

TEST(HostFrames, TheCanvasIsTheScreenAndPagesAreClipped) {
  // A 2x2 page at 3,3 on a 4x4 screen: only its top-left pixel shows.
  TempFile file = pageOnScreen(4, 4, 3, 3);
  pellhost::FrameReader frames;
  ASSERT_EQ(frames.open(file.path()), GIF_OK);
  pellhost::RgbaImage frame;
  ASSERT_EQ(frames.next(frame), GIF_OK);
  ASSERT_EQ(frame.width, 4);
  ASSERT_EQ(frame.height, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(frame.pixels[size_t(y * 4 + x) * 4 + 3], (x == 3 && y == 3) ? 255 : 0) << x << y;

  // A page larger than a screen of height 0 gives frames without pixels
  // rather than a canvas of the page's size.
  TempFile flat = pageOnScreen(2, 0, 0, 0, 2, 2);
  ASSERT_EQ(frames.open(flat.path()), GIF_OK);
  ASSERT_EQ(frames.next(frame), GIF_OK);
  EXPECT_EQ(frame.width * frame.height, 0);
  EXPECT_TRUE(frame.pixels.empty());
}

TEST(HostFrames, FilesWithoutPixelsShowATransparentScreen) {
  auto start = [] {
    GifBuilder gif;
    gif.header().screen(3, 2, 0x80).colorTable({0x000000, 0xFFFFFF});
    return gif;
  };
  struct Case {
    const char* what;
    GifBuilder gif;
    int pages;  // as described
  };
  Case cases[] = {
      {"no image at all", start().comment("hi").loop(0).trailer(), 0},
      {"a page of width 0 cut short before its data", start().image(0, 0, 0, 1).trailer(), 1},
      {"a 0x0 page with a local table flag and no table", start().image(0, 0, 0, 0, 0x80).trailer(),
       1},
      {"a 1x1 page cut short before its data", start().image(1, 1, 1, 1), 1},
      {"two pages of no area",
       start()
           .image(0, 0, 0, 2)
           .lzwCodes(2, {4, 5})
           .image(0, 0, 3, 0)
           .lzwCodes(2, {4, 5})
           .trailer(),
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.gif.bytes());
    pellhost::FrameReader frames;
    ASSERT_EQ(frames.open(file.path()), GIF_OK);
    EXPECT_EQ(frames.file().pageCount, c.pages);
    EXPECT_EQ(frames.frameCount(), std::max(c.pages, 1));
    pellhost::RgbaImage frame;
    for (int i = 0; i < frames.frameCount(); ++i) {
      ASSERT_EQ(frames.next(frame), GIF_OK) << "frame " << i + 1;
      ASSERT_EQ(frame.width, 3);
      ASSERT_EQ(frame.height, 2);
      for (size_t p = 0; p < frame.pixels.size(); p += 4) EXPECT_EQ(frame.pixels[p + 3], 0);
    }
    EXPECT_EQ(frames.next(frame), GIF_E_NOPAGE);
  }
}

TEST(HostFrames, OnlyAPageCutShortBeforeItsDataCountsAsEmpty) {
  // Cut short after rows of its data (sub-blocks of 4 bytes, the last
  // ones lost), or with a page before it, the file is damaged and says so.
  std::vector<uint8_t> pixels(64);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 % 4);
  GifBuilder whole;
  whole.header().screen(8, 8, 0x81).colorTable(2).image(0, 0, 8, 8).lzwPixels(2, pixels, 4);
  pellgif::test::Bytes midData = whole.bytes();
  midData.resize(midData.size() - 8);
  GifBuilder secondPage;
  secondPage.header().screen(2, 2, 0x80).colorTable(1).image(0, 0, 2, 2);
  secondPage.lzwPixels(2, {1, 1, 1, 1}).image(0, 0, 1, 1);
  for (const pellgif::test::Bytes& bytes : {midData, secondPage.bytes()}) {
    TempFile file(bytes);
    pellhost::FrameReader frames;
    pellhost::RgbaImage frame;
    int32_t status = frames.open(file.path());
    while (status == GIF_OK) status = frames.next(frame);
    EXPECT_EQ(status, GIF_E_READ) << statusName(status);
  }
}

TEST(HostDescribe, AStreamWithoutPagesIsAFileOfNoPages) {
  GifBuilder gif;
  gif.header().screen(5, 7, 0x81, 2).colorTable(2).comment("c").loop(3).trailer();
  TempFile file(gif.bytes());
  pellhost::FileDescription d;
  ASSERT_EQ(pellhost::describe(file.path(), d), GIF_OK);
  EXPECT_EQ(d.pageCount, 0);
  EXPECT_EQ(d.screen.width, 5);
  EXPECT_EQ(d.screen.height, 7);
  EXPECT_TRUE(d.hasGlobalPalette);
  EXPECT_EQ(d.backgroundIndex, 2);
  EXPECT_EQ(d.loopCount, 3);

  // What is not a GIF stays so: junk after the screen, a text page that
  // is cut short, no trailer.
  for (const pellgif::test::Bytes& bytes :
       {GifBuilder().header().screen(1, 1).byte(0x99).trailer().bytes(),
        GifBuilder().header().screen(1, 1).comment("x").bytes(),
        pellgif::test::Bytes{'G', 'I', 'F', '8', '9', 'a'}}) {
    TempFile bad(bytes);
    EXPECT_NE(pellhost::describe(bad.path(), d), GIF_OK);
  }
}

}  // namespace
