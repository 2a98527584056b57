// The sheet: its size, the composited frames in its tiles (transparent
// areas as checkerboard), and the labels under them; the whole job on a
// file, its frames picked, its title, and damaged files.
#include "pellgif/sheet.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif {
namespace {

namespace fs = std::filesystem;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb at(const RgbaImage& image, int x, int y) {
  const uint8_t* p = &image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

// A page of one colour index everywhere but a square of index 1.
Page page(int width, int height, int left, int top, int disposal, std::optional<int> transparent) {
  Page image;
  image.width = width;
  image.height = height;
  image.left = left;
  image.top = top;
  image.disposal = disposal;
  image.delay = 120;
  image.transparentIndex = transparent;
  image.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};  // red, green, blue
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
    Writer writer;
    ASSERT_EQ(writer.tryOpen(file), GIF_OK);
    SaveOptions save;
    save.bitsPerPixel = 2;
    save.screenWidth = 120;
    save.screenHeight = 40;
    ASSERT_EQ(writer.tryAppend(page(120, 40, 0, 0, 1, std::nullopt), save), GIF_OK);
    Page square = page(10, 10, 20, 10, 2, std::nullopt);
    std::fill(square.indices.begin(), square.indices.end(), 1);
    ASSERT_EQ(writer.tryAppend(square, save), GIF_OK);
    Page hole = page(4, 4, 0, 0, 1, 3);
    std::fill(hole.indices.begin(), hole.indices.end(), 3);
    ASSERT_EQ(writer.tryAppend(hole, save), GIF_OK);
  }
  FrameReader reader;
  ASSERT_EQ(reader.tryOpen(file), GIF_OK);
  std::vector<SheetFrame> frames;
  for (int i = 1; i <= 3; ++i) {
    SheetFrame f;
    Page stored;
    ASSERT_EQ(reader.tryNext(f.image, &stored), GIF_OK);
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
  RgbaImage big{1000, 800, std::vector<uint8_t>(1000 * 800 * 4, 255)};
  std::vector<SheetFrame> frames(50, SheetFrame{big, 1, 0, 0});
  Sheet sheet;
  std::string error;
  ASSERT_TRUE(renderSheet(frames, "big", {}, sheet, error)) << error;
  EXPECT_LE(sheet.image.width, 1920);
  EXPECT_LE(sheet.image.height, 1200);
  EXPECT_LT(sheet.scale, 0.2);

  EXPECT_FALSE(renderSheet({}, "none", {}, sheet, error));
}

// A folder of its own for a test's files, removed with it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pellgif-sheet-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

TEST(SheetFile, DrawsEveryKthFrameUnderItsTitleAsTheFramesGiveIt) {
  // 201 pages of 3x2, each of its own colour and delay: every second page
  // is shown, from page 1.
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path file = dir.path / "many.gif";
  {
    Writer writer;
    ASSERT_EQ(writer.tryOpen(file), GIF_OK);
    SaveOptions save;
    save.bitsPerPixel = 1;
    save.screenWidth = 3;
    save.screenHeight = 2;
    for (int n = 1; n <= 201; ++n) {
      Page one = page(3, 2, 0, 0, 1, std::nullopt);
      one.palette = {{uint8_t(n), uint8_t(255 - n), 7}, {0, 0, 0}};
      std::fill(one.indices.begin(), one.indices.end(), 0);
      one.delay = 10 * (n % 7);
      ASSERT_EQ(writer.tryAppend(one, save), GIF_OK);
    }
  }
  std::vector<SheetFrame> picked;
  FrameReader reader;
  ASSERT_EQ(reader.tryOpen(file), GIF_OK);
  for (int n = 1; n <= 201; ++n) {
    SheetFrame f;
    Page stored;
    ASSERT_EQ(reader.tryNext(f.image, &stored), GIF_OK);
    f.page = n;
    f.delay = stored.delay;
    f.disposal = stored.disposal;
    if (n % 2 == 1) picked.push_back(std::move(f));
  }
  ASSERT_EQ(picked.size(), 101u);

  const struct {
    SheetOptions options;
    std::string name;  // of the title; the file's own when empty
    std::string title;
  } cases[] = {
      {{}, "", "many.gif: 201 pages, 3x2, one page in 2 shown (101)"},
      {{7, 2.0}, "given/as.gif", "as.gif: 201 pages, 3x2, one page in 2 shown (101)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Sheet want, got;
    std::string error;
    ASSERT_TRUE(renderSheet(picked, c.title, c.options, want, error)) << error;
    SheetRun run;
    run.name = c.name;
    std::vector<int> read;
    run.pageRead = [&](int n) { read.push_back(n); };
    ASSERT_EQ(trySheetFile(file, c.options, got, error, {}, &run), GIF_OK) << error;
    EXPECT_EQ(got.image.width, want.image.width);
    EXPECT_EQ(got.image.height, want.image.height);
    EXPECT_TRUE(got.image.pixels == want.image.pixels);
    EXPECT_EQ(run.pageCount, 201);
    EXPECT_EQ(run.step, 2);
    EXPECT_EQ(run.shown, 101);
    EXPECT_EQ(run.failedPage, 0);
    ASSERT_EQ(read.size(), 201u);
    EXPECT_EQ(read.back(), 201);
  }
}

TEST(SheetFile, DamageFailsOrShowsWhatTheReadOptionsAskFor) {
  // Two 2x2 pages; the second one's minimum code size (12) is past what
  // its data can hold, so it fails once the first frame is drawn.
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path broken = dir.path / "broken.gif", missing = dir.path / "missing.gif";
  {
    const uint8_t bytes[] = {'G', 'I', 'F', '8', '9', 'a',  2,    0,    2,    0, 0x80, 0, 0,
                             0,   0,   0,   255, 255, 255,  0x2c, 0,    0,    0, 0,    2, 0,
                             2,   0,   0,   2,   2,   0x84, 0x51, 0,    0x2c, 0, 0,    0, 0,
                             2,   0,   2,   0,   0,   12,   2,    0x84, 0x51, 0, ';'};
    std::ofstream out(broken, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const struct {
    const char* what;
    fs::path file;
    ReadOptions read;
    int32_t status;
    bool opened;
    int failedPage;
    int shown;
    int damaged;  // the page told of as damaged, 0 for none
  } cases[] = {
      {"missing", missing, {}, GIF_E_OPEN, false, 0, 0, 0},
      {"damage fails", broken, {}, GIF_E_READ, true, 2, 1, 0},
      {"partial: the frames before",
       broken,
       {false, kDefaultMaxPixels, true},
       GIF_OK,
       true,
       0,
       1,
       2},
      {"tolerant: the damaged one too",
       broken,
       {true, kDefaultMaxPixels, true},
       GIF_OK,
       true,
       0,
       2,
       2},
      {"over the budget", broken, {false, 3}, kErrorTooLarge, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SheetRun run;
    int damaged = 0;
    run.damaged = [&](int page, int32_t status, int32_t) {
      damaged = page;
      EXPECT_EQ(status, GIF_E_READ);
    };
    Sheet sheet;
    std::string error;
    EXPECT_EQ(trySheetFile(c.file, {}, sheet, error, c.read, &run), c.status);
    EXPECT_EQ(run.opened, c.opened);
    EXPECT_EQ(run.failedPage, c.failedPage);
    EXPECT_EQ(run.shown, c.shown);
    EXPECT_EQ(damaged, c.damaged);
    if (c.status == GIF_OK) {
      EXPECT_TRUE(error.empty());
      EXPECT_EQ(sheet.tiles.size(), size_t(c.shown));
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(sheet.image.pixels.empty());
    }
  }
}

}  // namespace
}  // namespace pellgif
