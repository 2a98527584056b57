// Tests of the C++ library's readers on files that declare more than they hold:
// the pixel budget refuses pages and canvases before their buffers exist,
// the coalesced canvas is the logical screen whatever the pages claim, and
// files without pixels (no page, pages of no area, the only page cut short
// before its data) read as browsers show them.
#include <gtest/gtest.h>

#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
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

TEST(ApiBudget, RefusesPagesAndCanvasesBeforeAllocating) {
  struct Case {
    const char* what;
    uint16_t screenW, screenH, left, top, width, height;
    uint64_t maxPixels;
    bool pageRefused;    // PageReader::load of page 1
    bool canvasRefused;  // FrameReader::open
  };
  const Case cases[] = {
      {"a 65535x65535 screen, small page", 65535, 65535, 0, 0, 2, 2, 0, false, false},
      {"a 65535x65535 screen, default budget", 65535, 65535, 0, 0, 2, 2, pellgif::kDefaultMaxPixels,
       false, true},
      {"a page at a huge offset", 65535, 65535, 65533, 65533, 2, 2, pellgif::kDefaultMaxPixels,
       false, true},
      {"a page just over a budget of 3", 4, 4, 0, 0, 2, 2, 3, true, true},
      {"a page exactly at the budget", 2, 2, 0, 0, 2, 2, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The budget 0 case only describes, it never loads the huge screen.
    TempFile file = pageOnScreen(c.screenW, c.screenH, c.left, c.top, c.width, c.height);
    pellgif::PageReader pages;
    ASSERT_EQ(pages.tryOpen(file.path(), {false, c.maxPixels}), GIF_OK);
    pellgif::Page image;
    EXPECT_EQ(pages.tryRead(1, image), c.pageRefused ? pellgif::kErrorTooLarge : GIF_OK);
    if (c.pageRefused) {
      EXPECT_TRUE(image.indices.empty());
    }
    if (c.maxPixels == 0) continue;
    pellgif::FrameReader frames;
    EXPECT_EQ(frames.tryOpen(file.path(), {false, c.maxPixels}),
              c.canvasRefused ? pellgif::kErrorTooLarge : GIF_OK);
  }
  // Sizes that would wrap in 32 bits.
  EXPECT_FALSE(pellgif::withinBudget(65536, 65536, uint64_t(1) << 31));
  EXPECT_FALSE(pellgif::withinBudget(uint64_t(1) << 32, 1, uint64_t(1) << 40));
  EXPECT_TRUE(pellgif::withinBudget(65535, 65535, 0));
}

TEST(ApiFrames, TheCanvasIsTheScreenAndPagesAreClipped) {
  // A 2x2 page at 3,3 on a 4x4 screen: only its top-left pixel shows.
  TempFile file = pageOnScreen(4, 4, 3, 3);
  pellgif::FrameReader frames;
  ASSERT_EQ(frames.tryOpen(file.path()), GIF_OK);
  pellgif::RgbaImage frame;
  ASSERT_EQ(frames.tryNext(frame), GIF_OK);
  ASSERT_EQ(frame.width, 4);
  ASSERT_EQ(frame.height, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(frame.pixels[size_t(y * 4 + x) * 4 + 3], (x == 3 && y == 3) ? 255 : 0) << x << y;

  // A page larger than a screen of height 0 gives frames without pixels
  // rather than a canvas of the page's size.
  TempFile flat = pageOnScreen(2, 0, 0, 0, 2, 2);
  ASSERT_EQ(frames.tryOpen(flat.path()), GIF_OK);
  ASSERT_EQ(frames.tryNext(frame), GIF_OK);
  EXPECT_EQ(frame.width * frame.height, 0);
  EXPECT_TRUE(frame.pixels.empty());
}

TEST(ApiFrames, FilesWithoutPixelsShowATransparentScreen) {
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
    pellgif::FrameReader frames;
    ASSERT_EQ(frames.tryOpen(file.path()), GIF_OK);
    EXPECT_EQ(frames.file().pageCount(), c.pages);
    EXPECT_EQ(frames.frameCount(), std::max(c.pages, 1));
    pellgif::RgbaImage frame;
    for (int i = 0; i < frames.frameCount(); ++i) {
      ASSERT_EQ(frames.tryNext(frame), GIF_OK) << "frame " << i + 1;
      ASSERT_EQ(frame.width, 3);
      ASSERT_EQ(frame.height, 2);
      for (size_t p = 0; p < frame.pixels.size(); p += 4) EXPECT_EQ(frame.pixels[p + 3], 0);
    }
    EXPECT_EQ(frames.tryNext(frame), GIF_E_NOPAGE);
  }
}

TEST(ApiFrames, OnlyAPageCutShortBeforeItsDataCountsAsEmpty) {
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
    pellgif::FrameReader frames;
    pellgif::RgbaImage frame;
    int32_t status = frames.tryOpen(file.path());
    while (status == GIF_OK) status = frames.tryNext(frame);
    EXPECT_EQ(status, GIF_E_READ) << statusName(status);
  }
}

// The screens a plain compositor makes from the pages as stored: each
// page drawn pixel by pixel through colourOf, then disposed of.
std::vector<std::vector<uint8_t>> referenceFrames(const std::string& path, bool tolerant) {
  pellgif::PageReader pages;
  EXPECT_EQ(pages.tryOpen(path, {tolerant}), GIF_OK);
  const struct { int width, height; } screen{pages.file().screenWidth, pages.file().screenHeight};
  std::vector<uint8_t> canvas(size_t(screen.width) * size_t(screen.height) * 4, 0);
  std::vector<std::vector<uint8_t>> out;
  for (int n = 1; n <= pages.pageCount(); ++n) {
    pellgif::Page page;
    EXPECT_EQ(pages.tryRead(n, page), GIF_OK) << "page " << n;
    const std::vector<uint8_t> before = canvas;
    auto inside = [&](int x, int y) {
      return page.left + x < screen.width && page.top + y < screen.height;
    };
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x) {
        const int index = page.indices[size_t(y * page.width + x)];
        if (!inside(x, y) || (page.transparentIndex && index == *page.transparentIndex)) continue;
        pellgif::colourOf(
            page, index,
            &canvas[(size_t(page.top + y) * size_t(screen.width) + size_t(page.left + x)) * 4]);
      }
    out.push_back(canvas);
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x) {
        if (!inside(x, y)) continue;
        const size_t at = (size_t(page.top + y) * size_t(screen.width) + size_t(page.left + x)) * 4;
        if (page.disposal == 2) std::fill_n(&canvas[at], 4, 0);
        if (page.disposal == 3) std::copy_n(&before[at], 4, &canvas[at]);
      }
  }
  return out;
}

std::vector<std::vector<uint8_t>> readerFrames(const std::string& path, bool tolerant) {
  pellgif::FrameReader frames;
  EXPECT_EQ(frames.tryOpen(path, {tolerant}), GIF_OK);
  std::vector<std::vector<uint8_t>> out;
  pellgif::RgbaImage frame;
  for (int32_t status = GIF_OK; status == GIF_OK;) {
    status = frames.tryNext(frame);
    if (status == GIF_OK)
      out.push_back(frame.pixels);
    else
      EXPECT_EQ(status, GIF_E_NOPAGE) << statusName(status);
  }
  return out;
}

TEST(ApiFrames, RowsDrawnAsTheyComeGiveThePlainCompositorsScreens) {
  // Pages that change palettes, positions and disposals on a 6x5 screen.
  auto pattern = [](int count, int colours) {
    std::vector<uint8_t> p(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) p[size_t(i)] = uint8_t((i * 5 + i / 3) % colours);
    return p;
  };
  GifBuilder gif;
  gif.header().screen(6, 5, 0x81).colorTable(2);
  gif.gce(1 << 2, 0, 0).image(0, 0, 6, 5).lzwPixels(2, pattern(30, 4));
  // A local palette, transparency, restored afterwards.
  gif.gce(3 << 2 | 1, 0, 2)
      .image(2, 1, 3, 3, 0x81)
      .colorTable({0x102030, 0x405060, 0x708090, 0xA0B0C0});
  gif.lzwPixels(2, pattern(9, 4));
  // Clipped at the right and the bottom, then cleared.
  gif.gce(2 << 2, 0, 0).image(3, 4, 4, 2).lzwPixels(2, pattern(8, 4));
  // Interlaced (rows 0, 2, 1, 3 in the stream), a table of two colours and
  // indices beyond it.
  gif.gce(1 << 2, 0, 0).image(0, 0, 2, 4, 0xC0).colorTable({0xFF0000, 0x00FF00});
  gif.lzwPixels(2, {0, 1, 3, 2, 1, 1, 2, 3});
  // The global palette again: the colour table of the page before must
  // not stay.
  gif.gce(0, 0, 0).image(1, 1, 2, 2).lzwPixels(2, {3, 2, 1, 0});
  // A page that starts off the screen.
  gif.image(6, 0, 1, 1).lzwPixels(2, {1});
  TempFile file(gif.trailer().bytes());
  const auto reference = referenceFrames(file.path(), false);
  ASSERT_EQ(reference.size(), 6u);
  EXPECT_EQ(readerFrames(file.path(), false), reference);

  // Cut short within the last page's data: read tolerantly, the rows it
  // left out show index 0, as the page does when loaded by itself.
  GifBuilder cut;
  cut.header().screen(4, 4, 0x81).colorTable(2);
  cut.image(0, 0, 4, 4).lzwPixels(2, pattern(16, 4));
  cut.gce(1, 0, 1).image(0, 0, 4, 4).lzwPixels(2, pattern(16, 3), 1);
  pellgif::test::Bytes bytes = cut.bytes();
  bytes.resize(bytes.size() - 5);
  TempFile cutFile(bytes);
  const auto tolerant = referenceFrames(cutFile.path(), true);
  ASSERT_EQ(tolerant.size(), 2u);
  EXPECT_NE(tolerant[1], tolerant[0]);
  EXPECT_EQ(readerFrames(cutFile.path(), true), tolerant);
}

TEST(ApiFrames, APageThatFailsAfterItsFirstRowStopsTheFrames) {
  // Page 2 (1x3) gives its first row, then its data ends right after a
  // Clear code: the screen holds part of it, and every later call says so.
  GifBuilder gif;
  gif.header().screen(1, 3, 0x80).colorTable({0x000000, 0xFFFFFF});
  gif.image(0, 0, 1, 3).lzwPixels(2, {0, 0, 0});
  gif.image(0, 0, 1, 3).lzwCodes(2, {4, 1, 4, 4, 4, 4, 4, 4});
  gif.image(0, 0, 1, 3).lzwPixels(2, {1, 1, 1});
  TempFile file(gif.trailer().bytes());
  pellgif::FrameReader frames;
  ASSERT_EQ(frames.tryOpen(file.path()), GIF_OK);
  pellgif::RgbaImage frame;
  ASSERT_EQ(frames.tryNext(frame), GIF_OK);
  const int32_t failure = frames.tryNext(frame);
  EXPECT_LT(failure, 0) << statusName(failure);
  EXPECT_EQ(frames.tryNext(frame), failure);
  EXPECT_EQ(frames.nextPage(), 2);
}

TEST(ApiDescribe, AStreamWithoutPagesIsAFileOfNoPages) {
  GifBuilder gif;
  gif.header().screen(5, 7, 0x81, 2).colorTable(2).comment("c").loop(3).trailer();
  TempFile file(gif.bytes());
  pellgif::FileInfo d;
  ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
  EXPECT_EQ(d.pageCount(), 0);
  EXPECT_EQ(d.screenWidth, 5);
  EXPECT_EQ(d.screenHeight, 7);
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
    EXPECT_NE(pellgif::tryDescribe(bad.path(), d), GIF_OK);
  }
}

}  // namespace
