// The sheet: its size, the composited frames in its tiles (transparent
// areas as checkerboard), and the labels under them.
#include "sheet/sheet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "pages.h"

namespace pellgif_tool {
namespace {

namespace fs = std::filesystem;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb at(const pellhost::RgbaImage& image, int x, int y) {
  const uint8_t* p = &image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

// A page of one colour index everywhere but a square of index 1.
pellhost::Image page(int width, int height, int left, int top, int disposal,
                     std::optional<int> transparent) {
  pellhost::Image image;
  image.width = width;
  image.height = height;
  image.left = left;
  image.top = top;
  image.disposal = disposal;
  image.delay = 120;
  image.transparentIndex = transparent;
  image.palette = {
      {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}};  // red, green, blue
  image.colorCount = 4;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.indices.push_back(x < width / 2 ? 0 : 2);
  return image;
}

TEST(Sheet, TilesHoldTheFramesAndLabelsStandUnderThem) {
  // Page 1: the screen, red left and blue right. Page 2: a 10x10 green
  // square (index 1) at 20,10, cleared afterwards (disposal 2). Page 3: a
  // 4x4 page of transparent pixels only, so frame 3 shows the hole.
  std::string pattern = (fs::temp_directory_path() / "pellgif-sheet-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern, file = dir / "three.gif";
  {
    pellhost::PageWriter writer;
    ASSERT_EQ(writer.open(file), GIF_OK);
    pellhost::SaveOptions save;
    save.bitsPerPixel = 2;
    save.screenWidth = 120;
    save.screenHeight = 40;
    ASSERT_EQ(writer.append(page(120, 40, 0, 0, 1, std::nullopt), save), GIF_OK);
    pellhost::Image square = page(10, 10, 20, 10, 2, std::nullopt);
    std::fill(square.indices.begin(), square.indices.end(), 1);
    ASSERT_EQ(writer.append(square, save), GIF_OK);
    pellhost::Image hole = page(4, 4, 0, 0, 1, 3);
    std::fill(hole.indices.begin(), hole.indices.end(), 3);
    ASSERT_EQ(writer.append(hole, save), GIF_OK);
  }
  pellhost::FrameReader reader;
  ASSERT_EQ(reader.open(file), GIF_OK);
  std::vector<SheetFrame> frames;
  for (int i = 1; i <= 3; ++i) {
    SheetFrame f;
    pellhost::Image stored;
    ASSERT_EQ(reader.next(f.image, &stored), GIF_OK);
    f.page = i;
    f.delay = stored.delay;
    f.disposal = stored.disposal;
    frames.push_back(std::move(f));
  }
  fs::remove_all(dir);

  SheetOptions options;
  options.columns = 3;
  Sheet sheet;
  std::string error;
  ASSERT_TRUE(renderSheet(frames, "three.gif", options, sheet, error)) << error;
  // Margins of 8, a title line of 16, cells of 122 x 64 (the frame in a
  // one-pixel border, two label lines of 10 below) 8 apart.
  EXPECT_EQ(sheet.image.width, 8 + 3 * 122 + 2 * 8 + 8);
  EXPECT_EQ(sheet.image.height, 8 + 16 + 64 + 8);
  EXPECT_EQ(sheet.scale, 1.0);
  ASSERT_EQ(sheet.tiles.size(), 3u);

  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
  const Rgb light{246, 246, 246}, dark{222, 222, 222};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    const SheetRect& tile = sheet.tiles[i];
    ASSERT_EQ(tile.width, 120);
    ASSERT_EQ(tile.height, 40);
    // Opaque pixels of the frame as they are; transparent ones show the
    // checkerboard of 8-pixel squares.
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 120; ++x) {
        const uint8_t* p = &frames[i].image.pixels[(size_t(y) * 120 + size_t(x)) * 4];
        const Rgb want = p[3] ? Rgb{p[0], p[1], p[2]} : ((x / 8 + y / 8) % 2 ? dark : light);
        ASSERT_EQ(at(sheet.image, tile.left + x, tile.top + y), want) << x << "," << y;
      }
    EXPECT_EQ(at(sheet.image, tile.left + 5, tile.top + 5), red);
    EXPECT_EQ(at(sheet.image, tile.left + 100, tile.top + 30), blue);
    // Some ink in each label.
    const SheetRect& label = sheet.labels[i];
    bool ink = false;
    for (int y = label.top; y < label.top + label.height; ++y)
      for (int x = label.left; x < label.left + label.width; ++x)
        ink = ink || !(at(sheet.image, x, y) == Rgb{255, 255, 255});
    EXPECT_TRUE(ink);
  }
  // The square on frame 2, and the hole it leaves on frame 3 (disposal 2).
  EXPECT_EQ(at(sheet.image, sheet.tiles[1].left + 25, sheet.tiles[1].top + 15), green);
  EXPECT_EQ(at(sheet.image, sheet.tiles[2].left + 25, sheet.tiles[2].top + 15), light);
}

TEST(Sheet, LongAnimationsShowEveryKthPageAndLargeFramesShrink) {
  EXPECT_EQ(sheetStep(1), 1);
  EXPECT_EQ(sheetStep(kSheetMaxFrames), 1);
  EXPECT_EQ(sheetStep(kSheetMaxFrames + 1), 2);
  EXPECT_EQ(sheetStep(2000), 10);

  // 50 frames of 1000 x 800 fit a screen only much reduced.
  pellhost::RgbaImage big{1000, 800, std::vector<uint8_t>(1000 * 800 * 4, 255)};
  std::vector<SheetFrame> frames(50, SheetFrame{big, 1, 0, 0});
  Sheet sheet;
  std::string error;
  ASSERT_TRUE(renderSheet(frames, "big", {}, sheet, error)) << error;
  EXPECT_LE(sheet.image.width, 1920);
  EXPECT_LE(sheet.image.height, 1200);
  EXPECT_LT(sheet.scale, 0.2);

  EXPECT_FALSE(renderSheet({}, "none", {}, sheet, error));
}

}  // namespace
}  // namespace pellgif_tool
