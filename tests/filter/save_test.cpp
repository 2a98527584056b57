// The save driver through fltSave: the bytes of new files and appended
// pages, the colour table decisions as they land in the file, the checks
// of what saveBegin returns, and every failure path under the kernel's
// fault injection (saveEnd once, nothing left allocated or open, an
// existing file unchanged when a save into it fails).
#include "save.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// ---- a small host: an index image converted by packing its rows -------

struct TestPage {
  int width = 2, height = 2;
  std::vector<uint8_t> indices = std::vector<uint8_t>(4, 0);  // row-major, top row first
  std::vector<uint32_t> rgb = {0x000000, 0xFFFFFF};           // palette, 0xRRGGBB
  int colorCount = -1;                                        // -1: rgb.size()
  uint32_t bitmapFlags = 0;
  int left = 0, top = 0, delay = 0, disposal = 0;
  ColorValue transparent = 0;
  int rowOrder = KERN_ROWS_TOP_DOWN;
  int32_t beginResult = 1;
  int failRowAt = -1;  // the nth saveGetRow call (from 0) returns failRowValue
  int32_t failRowValue = 0;
  std::function<void(BitmapRecord&, PaletteInfo*&)> tweak;  // spoils what saveBegin returns
  // What the filter did.
  int beginCalls = 0, endCalls = 0;
  std::vector<int> rowsAsked;
  BitmapRecord converted{};
  PaletteInfo paletteInfo{};
};

int32_t testSaveBegin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bitsPerPixel,
                      uint32_t*, int32_t, int32_t, uintptr_t param1, uintptr_t,
                      PaletteInfo** paletteInfo) {
  auto& t = *reinterpret_cast<TestPage*>(param1);
  ++t.beginCalls;
  if (t.beginResult < 1) return t.beginResult;
  BitmapRecord& c = t.converted;
  c = BitmapRecord{};
  c.width = bitmap->width;
  c.height = bitmap->height;
  c.bitsPerPixel = bitsPerPixel;
  c.bytesPerLine = (c.width * bitsPerPixel + 7) / 8;
  c.flags = t.bitmapFlags;
  c.left = t.left;
  c.top = t.top;
  c.delay = t.delay;
  c.disposal = t.disposal;
  c.transparentColor = t.transparent;
  t.paletteInfo = PaletteInfo{};
  for (size_t i = 0; i < t.rgb.size() && i < 256; ++i)
    t.paletteInfo.palette[i] = {uint8_t(t.rgb[i]), uint8_t(t.rgb[i] >> 8), uint8_t(t.rgb[i] >> 16),
                                0};
  t.paletteInfo.colorCount = t.colorCount >= 0 ? t.colorCount : int(t.rgb.size());
  *converted = &c;
  *paletteInfo = &t.paletteInfo;
  if (t.tweak) t.tweak(c, *paletteInfo);
  if (!*paletteInfo) *converted = c.width < 0 ? nullptr : &c;
  return 1;
}

int32_t testSaveGetRow(BitmapRecord*, BitmapRecord* converted, uint8_t* row, int32_t rowIndex,
                       int32_t, uint32_t, uintptr_t param1, uintptr_t, PaletteInfo*) {
  auto& t = *reinterpret_cast<TestPage*>(param1);
  if (int(t.rowsAsked.size()) == t.failRowAt) {
    t.rowsAsked.push_back(rowIndex);
    return t.failRowValue;
  }
  t.rowsAsked.push_back(rowIndex);
  const int imageRow = t.rowOrder == KERN_ROWS_BOTTOM_UP ? t.height - 1 - rowIndex : rowIndex;
  const int bits = converted->bitsPerPixel;
  std::memset(row, 0, size_t(converted->bytesPerLine));
  for (int x = 0; x < t.width; ++x) {
    const uint32_t v = t.indices[size_t(imageRow * t.width + x)] & ((1u << bits) - 1);
    const int bit = x * bits;  // packed from the top bit of each byte
    for (int b = 0; b < bits; ++b)
      if (v & (1u << (bits - 1 - b))) row[(bit + b) / 8] |= uint8_t(0x80 >> ((bit + b) % 8));
  }
  return 1;
}

// One fltSave call of a TestPage.
struct Save {
  TestPage page;
  FileOptions options{};
  uint32_t flags = 0;
  int bitsPerPixel = 1;
  const CommentRecord* comment = nullptr;
  BitmapRecord source{};
  SaveRequest request{};
};

// saveEnd counting: the TestPage is reached through the request, so the
// count is kept by a wrapper that knows the page.
thread_local TestPage* endTarget = nullptr;
int32_t countingEnd(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo**) {
  if (endTarget) ++endTarget->endCalls;
  return 1;
}

int32_t runSave(Save& s, const TempFile& file) {
  endTarget = &s.page;
  s.source = BitmapRecord{};
  int32_t status;
  {
    // Same as Save::run, with the counting saveEnd.
    s.source.width = s.page.width;
    s.source.height = s.page.height;
    s.source.bitsPerPixel = 8;
    s.source.bytesPerLine = s.page.width;
    s.source.rowOrder = s.page.rowOrder;
    s.request = SaveRequest{};
    s.request.fileName = file.name();
    s.request.bitmap = &s.source;
    s.request.bitsPerPixel = s.bitsPerPixel;
    s.request.flags = s.flags;
    s.request.convertParam1 = reinterpret_cast<uintptr_t>(&s.page);
    s.request.comment = const_cast<CommentRecord*>(s.comment);
    s.request.options = &s.options;
    s.request.saveBegin = testSaveBegin;
    s.request.saveEnd = countingEnd;
    s.request.saveGetRow = testSaveGetRow;
    status = fltSave(&s.request);
  }
  endTarget = nullptr;
  return status;
}

// ---- giflib as the oracle ----------------------------------------------

struct Decoded {
  int error = 0;  // giflib's error, 0 when it read the file
  int screenWidth = 0, screenHeight = 0;
  std::vector<std::vector<uint8_t>> frames;   // indices
  std::vector<std::vector<uint32_t>> colors;  // each frame's palette, 0xRRGGBB
  std::vector<bool> localTable;
  std::vector<GraphicsControlBlock> gcb;
};

Decoded decode(const std::filesystem::path& path) {
  Decoded d;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) {
    d.error = error ? error : -1;
    return d;
  }
  if (DGifSlurp(gif) != GIF_OK) {
    d.error = gif->Error ? gif->Error : -1;
    DGifCloseFile(gif, &error);
    return d;
  }
  d.screenWidth = gif->SWidth;
  d.screenHeight = gif->SHeight;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& im = gif->SavedImages[i];
    const size_t n = size_t(im.ImageDesc.Width) * size_t(im.ImageDesc.Height);
    std::vector<uint8_t> px(im.RasterBits, im.RasterBits + n);
    if (im.ImageDesc.Interlace) {
      // DGifSlurp keeps interlaced rows in stream order; put them in place.
      std::vector<uint8_t> out(n);
      const int h = im.ImageDesc.Height, w = im.ImageDesc.Width;
      int src = 0;
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < h; y += step[p], ++src)
          std::memcpy(&out[size_t(y * w)], &px[size_t(src * w)], size_t(w));
      px = out;
    }
    d.frames.push_back(px);
    const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
    std::vector<uint32_t> c;
    for (int k = 0; map && k < map->ColorCount; ++k)
      c.push_back(uint32_t(map->Colors[k].Red) << 16 | uint32_t(map->Colors[k].Green) << 8 |
                  map->Colors[k].Blue);
    d.colors.push_back(c);
    d.localTable.push_back(im.ImageDesc.ColorMap != nullptr);
    GraphicsControlBlock g{};
    DGifSavedExtensionToGCB(gif, i, &g);
    d.gcb.push_back(g);
  }
  DGifCloseFile(gif, &error);
  return d;
}

Bytes slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + long(std::min(at, b.size())),
               b.begin() + long(std::min(at + n, b.size())));
}

// A valid file of one 2 x 2 page at 1 bit, global table black and white.
Bytes onePageFile(uint8_t screenFlags = 0x80) {
  GifBuilder g;
  g.header().screen(2, 2, screenFlags);
  if (screenFlags & 0x80) g.colorTable({0x000000, 0xFFFFFF});
  return g.gce(0, 0, 0).image(0, 0, 2, 2).lzwPixels(2, {0, 1, 1, 0}).trailer().bytes();
}

// ---- bytes of new files ------------------------------------------------

TEST(SaveBytes, TwoByTwoPageIsTheWholeFile) {
  TempFile f;
  Save s;
  ASSERT_EQ(runSave(s, f), GIF_OK);
  const Bytes want = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x00,
                      0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C,
                      0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x80, 0x00, 0x00,
                      0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x02, 0x84, 0x51, 0x00, 0x3B};
  EXPECT_EQ(f.read(), want);
  EXPECT_EQ(s.page.beginCalls, 1);
  EXPECT_EQ(s.page.endCalls, 1);
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

// Each case saves one page into a new file and compares `want` with the
// bytes at `at`.
struct BytesCase {
  const char* name;
  std::function<void(Save&)> setup;
  size_t at;
  Bytes want;
};

// Colours whose red, green and blue all differ, so that the order of the
// table bytes shows.
std::vector<uint32_t> ramp(int n) {
  std::vector<uint32_t> rgb;
  for (int i = 0; i < n; ++i)
    rgb.push_back(uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t((i * 7) & 0xFF));
  return rgb;
}

// A new 2 x 2 file from its screen descriptor's packed byte on (no global
// table, background 0, aspect 0), a blank Graphic Control Extension, the
// image descriptor with `imagePacked`, and a local table of `entries`:
// `rgb`, then zeros where the page palette holds nothing.
Bytes screenToLocalTable(uint8_t screenPacked, uint8_t imagePacked,
                         const std::vector<uint32_t>& rgb, size_t entries) {
  Bytes b = {screenPacked, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00,       0x00,
             0x2C,         0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, imagePacked};
  for (size_t i = 0; i < entries; ++i) {
    const uint32_t c = i < rgb.size() ? rgb[i] : 0;
    b.insert(b.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  }
  return b;
}

TEST(SaveBytes, BlocksOfANewFile) {
  static const CommentRecord emptyComment{reinterpret_cast<const uint8_t*>(""), 0};
  const std::vector<BytesCase> cases = {
      {"loop block with count 0 after the screen",
       [](Save& s) { s.options.flags = GIF_OPT_LOOP; },
       13,
       {0x21, 0xFF, 0x0B, 'N',  'E',  'T',  'S',  'C',  'A',  'P', 'E',
        '2',  '.',  '0',  0x03, 0x01, 0x00, 0x00, 0x00, 0x21, 0xF9}},
      {"loop count little-endian",
       [](Save& s) {
         s.options.flags = GIF_OPT_LOOP;
         s.options.loopCount = 0x1234;
       },
       29,
       {0x34, 0x12, 0x00}},
      {"empty comment",
       [](Save& s) { s.comment = &emptyComment; },
       13,
       {0x21, 0xFE, 0x00, 0x21, 0xF9}},
      {"delay in hundredths, transparency by index, disposal and user input",
       [](Save& s) {
         s.page.delay = 1234;
         s.page.bitmapFlags = KERN_BITMAP_TRANSPARENT | KERN_BITMAP_USER_INPUT;
         s.page.transparent = KERN_COLOR_INDEX(7);
         s.page.disposal = 2 + 8;  // only bits 0-2 count
       },
       13,
       {0x21, 0xF9, 0x04, 0x0B, 0x7B, 0x00, 0x07, 0x00}},
      {"delay beyond 16 bits keeps the low bits",
       [](Save& s) { s.page.delay = 700000; },
       17,
       {uint8_t(70000 & 0xFF), uint8_t((70000 >> 8) & 0xFF)}},
      {"transparent index taken only with the flag",
       [](Save& s) { s.page.transparent = KERN_COLOR_INDEX(1); },
       16,
       {0x00, 0x00, 0x00, 0x00}},
      {"transparent colour by value: nearest palette entry",
       [](Save& s) {
         s.page.bitmapFlags = KERN_BITMAP_TRANSPARENT;
         s.page.transparent = 0x00F0F0F0;  // near white, kind 0
       },
       16,
       {0x01, 0x00, 0x00, 0x01}},
      {"screen size from the options when both are given",
       [](Save& s) {
         s.options.screenWidth = 300;
         s.options.screenHeight = 0x10002;  // low 16 bits
       },
       6,
       {0x2C, 0x01, 0x02, 0x00}},
      {"screen size from the page when one is 0",
       [](Save& s) {
         s.options.screenWidth = 0;
         s.options.screenHeight = 100;
       },
       6,
       {0x02, 0x00, 0x02, 0x00}},
      {"background index given as kind 1",
       [](Save& s) {
         s.options.flags = GIF_OPT_BACKGROUND;
         s.options.backgroundColor = KERN_COLOR_INDEX(5);
       },
       10,
       {0x00, 0x05, 0x00}},
      {"background by colour against the page palette",
       [](Save& s) {
         s.options.flags = GIF_OPT_BACKGROUND;
         s.options.backgroundColor = 0x00FFFFFF;
       },
       10,
       {0x00, 0x01}},
      {"background by colour against the global table, not the page palette",
       [](Save& s) {
         s.options.flags = GIF_OPT_BACKGROUND | GIF_OPT_GLOBAL_TABLE;
         s.options.palette[0] = {0xFF, 0xFF, 0xFF, 0};  // white first, the page has it second
         s.options.backgroundColor = 0x00FFFFFF;
       },
       10,
       {0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}},
      {"no global table at 4 bits, 16 colours: packed 0x33, local table of 16",
       [](Save& s) {
         s.bitsPerPixel = 4;
         s.page.rgb = ramp(16);
       },
       10, screenToLocalTable(0x33, 0x83, ramp(16), 16)},
      {"no global table, 1 bit, 200 colours: packed 0x77, local table of 256",
       [](Save& s) { s.page.rgb = ramp(200); }, 10, screenToLocalTable(0x77, 0x87, ramp(200), 256)},
      {"image position and size",
       [](Save& s) {
         s.page.left = 0x10203;
         s.page.top = 7;
       },
       21,
       {0x2C, 0x03, 0x02, 0x07, 0x00, 0x02, 0x00, 0x02, 0x00}},
      {"interlace bit", [](Save& s) { s.options.flags = GIF_OPT_INTERLACE; }, 30, {0xC0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    Save s;
    c.setup(s);
    ASSERT_EQ(runSave(s, f), GIF_OK);
    EXPECT_EQ(slice(f.read(), c.at, c.want.size()), c.want);
    // giflib refuses an extension without sub-blocks; the rest it reads.
    if (s.comment != &emptyComment) {
      EXPECT_EQ(decode(f.path()).error, 0);
    }
  }
}

TEST(SaveBytes, CommentOf600BytesInSubBlocksOf255) {
  const std::string text(600, 'x');
  const CommentRecord comment{reinterpret_cast<const uint8_t*>(text.data()), 600};
  TempFile f;
  Save s;
  s.comment = &comment;
  ASSERT_EQ(runSave(s, f), GIF_OK);
  const Bytes b = f.read();
  EXPECT_EQ(slice(b, 13, 3), (Bytes{0x21, 0xFE, 255}));
  EXPECT_EQ(b[13 + 2 + 256], 255);
  EXPECT_EQ(b[13 + 2 + 512], 90);
  EXPECT_EQ(b[13 + 2 + 512 + 91], 0x00);
  EXPECT_EQ(slice(b, 13 + 2 + 512 + 92, 2), (Bytes{0x21, 0xF9}));
}

TEST(SaveColorTables, GlobalAndLocalTableDecisions) {
  std::vector<uint32_t> gray(256);
  for (int i = 0; i < 256; ++i) gray[size_t(i)] = uint32_t(i * 0x010101);
  struct Case {
    const char* name;
    int colorCount;
    bool globalFromPage;
    uint8_t screenFlags;
    bool local;
    int localEntries;
  };
  const std::vector<Case> cases = {
      {"256 colours equal to the global table share it", 256, true, 0xF7, false, 0},
      {"200 colours equal to the first entries still get 256", 200, true, 0xF7, true, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    Save s;
    s.bitsPerPixel = 8;
    s.page.rgb = gray;
    s.page.colorCount = c.colorCount;
    s.options.flags = GIF_OPT_GLOBAL_TABLE;
    for (int i = 0; i < 256; ++i) s.options.palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    ASSERT_EQ(runSave(s, f), GIF_OK);
    const Bytes b = f.read();
    EXPECT_EQ(b[10], c.screenFlags);
    EXPECT_EQ(slice(b, 13, 6), (Bytes{0, 0, 0, 1, 1, 1}));
    const size_t descriptor = 13 + 768 + 8;
    ASSERT_EQ(b[descriptor], 0x2C);
    EXPECT_EQ(b[descriptor + 9], c.local ? 0x87 : 0x00);
    const Decoded d = decode(f.path());
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.localTable[0], c.local);
  }
}

TEST(SaveColorTables, PagePaletteGoesToTheHostOnlyWithAGlobalTable) {
  for (bool globalTable : {true, false}) {
    SCOPED_TRACE(globalTable ? "with the global table flag" : "without it");
    TempFile f;
    Save s;
    s.page.rgb = {0x112233, 0x445566};
    for (auto& e : s.options.palette) e = {0xA5, 0xA5, 0xA5, 0xA5};
    const FileOptions before = s.options;
    s.options.flags = GIF_OPT_PAGE_PALETTE | (globalTable ? GIF_OPT_GLOBAL_TABLE : 0);
    ASSERT_EQ(runSave(s, f), GIF_OK);
    const Bytes b = f.read();
    if (globalTable) {
      // The whole page palette, the entries past its colours included.
      EXPECT_EQ(
          std::memcmp(s.options.palette, s.page.paletteInfo.palette, sizeof s.options.palette), 0);
      EXPECT_EQ(b[10], 0x80);
      EXPECT_EQ(slice(b, 13, 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
      EXPECT_EQ(b[13 + 6 + 8 + 9], 0x00);  // no local table
    } else {
      EXPECT_EQ(std::memcmp(s.options.palette, before.palette, sizeof s.options.palette), 0);
      EXPECT_EQ(b[10], 0x00);
      EXPECT_EQ(slice(b, 13 + 8 + 9, 7), (Bytes{0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    }
  }
}

TEST(SaveColorTables, WithoutGlobalTableEveryPageCarriesItsOwn) {
  // An all-black palette of the file's size would match the zeroed table
  // that stands for a missing global table; it must still be written.
  TempFile f(onePageFile(0x00));
  Save s;
  s.page.rgb = {0x000000, 0x000000};
  s.flags = GIF_SAVE_APPEND;
  ASSERT_EQ(runSave(s, f), GIF_OK);
  const Decoded d = decode(f.path());
  ASSERT_EQ(d.error, 0);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_TRUE(d.localTable[1]);
  EXPECT_EQ(d.colors[1], (std::vector<uint32_t>{0, 0}));
}

// ---- adding pages -----------------------------------------------------

TEST(SaveAppend, PageGoesOverTheTrailerAndOldBytesStay) {
  const Bytes old = onePageFile();
  TempFile f(old);
  Save s;
  s.page.indices = {1, 0, 0, 1};
  s.options.pageNumber = 2;
  s.options.flags = GIF_OPT_LOOP;  // never added to an existing file
  ASSERT_EQ(runSave(s, f), GIF_OK);
  const Bytes b = f.read();
  ASSERT_GT(b.size(), old.size());
  EXPECT_EQ(slice(b, 0, old.size() - 1), slice(old, 0, old.size() - 1));
  EXPECT_EQ(b[old.size() - 1], 0x21);
  EXPECT_EQ(slice(b, b.size() - 2, 2), (Bytes{0x00, 0x3B}));
  const Decoded d = decode(f.path());
  ASSERT_EQ(d.error, 0);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[1], (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_FALSE(d.localTable[1]);  // same colours and size as the global table
}

TEST(SaveAppend, BytesAfterTheTrailer) {
  // The new page is written from the old trailer on, over whatever follows
  // it, and the file is not cut: old bytes beyond the new trailer stay in
  // the file, where readers do not look. The junk opens no block (0xAB),
  // so a reader that went past the trailer would fail.
  const Bytes old = onePageFile();
  TempFile plain(old);
  Save reference;
  reference.flags = GIF_SAVE_APPEND;
  ASSERT_EQ(runSave(reference, plain), GIF_OK);
  const Bytes appended = plain.read();
  for (size_t junk : {size_t(3), size_t(300)}) {
    SCOPED_TRACE(junk);
    Bytes withJunk = old;
    withJunk.resize(old.size() + junk, 0xAB);
    TempFile f(withJunk);
    Save s;
    s.flags = GIF_SAVE_APPEND;
    ASSERT_EQ(runSave(s, f), GIF_OK);
    Bytes want = appended;
    if (withJunk.size() > want.size())
      want.insert(want.end(), withJunk.begin() + long(want.size()), withJunk.end());
    EXPECT_EQ(f.read(), want);
    const Decoded d = decode(f.path());
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.frames.size(), 2u);
  }
}

TEST(SaveAppend, WhichFileIsAddedToAndWhichWrittenAnew) {
  const Bytes valid = onePageFile();
  Bytes gif87 = valid;
  gif87[4] = '7';
  struct Case {
    const char* name;
    Bytes existing;  // empty: no file
    int pageNumber;
    uint32_t saveFlags, optionFlags;
    int bitsPerPixel;
    size_t pagesAfter;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"page 2 of a file that does not exist is created", {}, 2, 0, 0, 1, 1, GIF_OK},
      {"append flag adds", valid, 1, GIF_SAVE_APPEND, 0, 1, 2, GIF_OK},
      {"page 1 without flags writes anew", valid, 1, 0, 0, 1, 1, GIF_OK},
      {"another depth is added with a local table", valid, 2, 0, 0, 3, 2, GIF_OK},
      {"a GIF87a file keeps its version", gif87, 2, 0, 0, 1, 2, GIF_OK},
      {"not a GIF is written anew", Bytes(40, 'x'), 2, 0, 0, 1, 1, GIF_OK},
      {"a file cut short is written anew", slice(valid, 0, valid.size() - 4), 2, 0, 0, 1, 1,
       GIF_OK},
      // Ending where a block would begin, it has lost its trailer only.
      {"a file without its trailer keeps its page", slice(valid, 0, valid.size() - 1), 2, 0, 0, 1,
       2, GIF_OK},
      {"append flag wins over replace: page goes at the end", valid, 1, GIF_SAVE_APPEND,
       GIF_OPT_REPLACE, 1, 2, GIF_OK},
      {"replace at a page beyond the end leaves the page at the end", valid, 5, 0, GIF_OPT_REPLACE,
       1, 2, GIF_E_NOPAGE},
      {"replace wins over insert: the new page takes page 1's place", valid, 1, 0,
       GIF_OPT_REPLACE | GIF_OPT_INSERT, 1, 1, GIF_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.existing);
    if (c.existing.empty()) std::filesystem::remove(f.path());
    Save s;
    s.options.pageNumber = c.pageNumber;
    s.options.flags = c.optionFlags;
    s.flags = c.saveFlags;
    s.bitsPerPixel = c.bitsPerPixel;
    EXPECT_EQ(runSave(s, f), c.status) << statusName(runSave(s, f));
    const Decoded d = decode(f.path());
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.frames.size(), c.pagesAfter);
    if (c.pagesAfter == 2) {
      EXPECT_EQ(slice(f.read(), 0, 6), slice(c.existing, 0, 6));
      EXPECT_EQ(d.frames[0], (std::vector<uint8_t>{0, 1, 1, 0}));
    } else if (c.pagesAfter == 1) {
      EXPECT_EQ(d.frames[0], std::vector<uint8_t>(4, 0));  // the new page alone
    }
  }
}

TEST(SaveAppend, NewFileOverALongerOneEndsAtItsTrailer) {
  Bytes longer = onePageFile();
  longer.resize(4000, 0xAB);
  TempFile f(longer);
  Save s;
  ASSERT_EQ(runSave(s, f), GIF_OK);
  EXPECT_EQ(f.read().size(), 43u);
}

// ---- what saveBegin hands back --------------------------------------------

TEST(SaveRequestChecks, RefusedBeforeAnyCallback) {
  struct Case {
    const char* name;
    std::function<void(Save&)> setup;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"9 bits per pixel", [](Save& s) { s.bitsPerPixel = 9; }, GIF_E_BPP},
      {"0 bits per pixel", [](Save& s) { s.bitsPerPixel = 0; }, GIF_E_BPP},
      {"width 0", [](Save& s) { s.page.width = 0; }, GIF_E_FORMAT},
      {"height 65536", [](Save& s) { s.page.height = 65536; }, GIF_E_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    std::filesystem::remove(f.path());
    Save s;
    c.setup(s);
    EXPECT_EQ(runSave(s, f), c.status);
    EXPECT_EQ(s.page.beginCalls, 0);
    EXPECT_FALSE(std::filesystem::exists(f.path()));
  }
  EXPECT_EQ(fltSave(nullptr), GIF_E_NULLARG);
}

TEST(SaveRequestChecks, WhatSaveBeginReturnsIsChecked) {
  struct Case {
    const char* name;
    std::function<void(BitmapRecord&, PaletteInfo*&)> tweak;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"no palette info", [](BitmapRecord&, PaletteInfo*& p) { p = nullptr; }, GIF_E_NULLARG},
      {"other width", [](BitmapRecord& c, PaletteInfo*&) { c.width = 3; }, GIF_E_FORMAT},
      {"other height", [](BitmapRecord& c, PaletteInfo*&) { c.height = 1; }, GIF_E_FORMAT},
      {"other depth", [](BitmapRecord& c, PaletteInfo*&) { c.bitsPerPixel = 8; }, GIF_E_BPP},
      {"rows too short", [](BitmapRecord& c, PaletteInfo*&) { c.bytesPerLine = 0; }, GIF_E_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old = onePageFile();
    TempFile f(old);
    Save s;
    s.flags = GIF_SAVE_APPEND;
    s.page.tweak = c.tweak;
    EXPECT_EQ(runSave(s, f), c.status);
    EXPECT_EQ(s.page.endCalls, 1);
    EXPECT_TRUE(s.page.rowsAsked.empty());
    EXPECT_EQ(f.read(), old);
    EXPECT_EQ(filterLiveCount(), 0);
  }
}

TEST(SaveRequestChecks, SaveBeginRefusalPassesThroughWithoutSaveEnd) {
  for (int32_t result : {0, -3, -1000}) {
    SCOPED_TRACE(result);
    TempFile f;
    Save s;
    s.page.beginResult = result;
    EXPECT_EQ(runSave(s, f), result);
    EXPECT_EQ(s.page.endCalls, 0);
    EXPECT_TRUE(f.read().empty());
  }
}

TEST(SaveRequestChecks, IndicesAboveTheDepthAreCutToIt) {
  // The host delivers 8-bit rows although it promised 2 bits: no code
  // beyond the stream's range may appear.
  TempFile f;
  Save s;
  s.bitsPerPixel = 2;
  s.page.rgb = {0, 0x111111, 0x222222, 0x333333};
  s.page.indices = {0xFF, 0x02, 0x05, 0x01};
  s.page.tweak = [](BitmapRecord& c, PaletteInfo*&) { c.bytesPerLine = 2; };
  ASSERT_EQ(runSave(s, f), GIF_OK);
  const Decoded d = decode(f.path());
  ASSERT_EQ(d.error, 0);
  for (uint8_t v : d.frames[0]) EXPECT_LT(v, 4);
}

// ---- saveGetRow ending the save ----------------------------------------

TEST(SaveRows, GetRowFailureEndsTheFileOrRestoresIt) {
  for (bool appending : {false, true}) {
    SCOPED_TRACE(appending ? "appending" : "new file");
    const Bytes old = onePageFile();
    TempFile f(appending ? old : Bytes{});
    Save s;
    s.page.width = s.page.height = 8;
    s.page.indices.assign(64, 1);
    s.page.failRowAt = 3;
    s.page.failRowValue = -42;
    if (appending) s.flags = GIF_SAVE_APPEND;
    EXPECT_EQ(runSave(s, f), -42);
    EXPECT_EQ(s.page.endCalls, 1);
    const Bytes b = f.read();
    if (appending) {
      EXPECT_EQ(b, old);
    } else {
      EXPECT_EQ(slice(b, b.size() - 2, 2), (Bytes{0x00, 0x3B}));
    }
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

// ---- fault injection ---------------------------------------------------

struct FaultRun {
  int32_t status;
  int endCalls;
  Bytes file;
};

FaultRun saveUnderFault(const Bytes& existing, uint32_t saveFlags, uint32_t optionFlags,
                        int pageNumber, const std::function<void()>& arm) {
  TempFile f(existing);
  Save s;
  s.page.width = 40;
  s.page.height = 3;
  s.page.indices.resize(120);
  for (size_t i = 0; i < 120; ++i) s.page.indices[i] = uint8_t((i * 7) % 3 == 0);
  const std::string text = "a comment";
  const CommentRecord comment{reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())};
  s.comment = &comment;
  s.flags = saveFlags;
  s.options.flags = optionFlags;
  s.options.pageNumber = pageNumber;
  FaultScope scope;
  arm();
  FaultRun r{runSave(s, f), s.page.endCalls, {}};
  kernFaultReset();
  r.file = f.read();
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
  return r;
}

Bytes twoPageFile() {
  return GifBuilder()
      .header()
      .screen(2, 2, 0x80)
      .colorTable({0x000000, 0xFFFFFF})
      .loop(0)
      .gce(0, 10, 0)
      .image(0, 0, 2, 2)
      .lzwPixels(2, {0, 1, 1, 0})
      .comment("second")
      .gce(0, 20, 0)
      .image(0, 0, 2, 2)
      .lzwPixels(2, {1, 1, 0, 0})
      .trailer()
      .bytes();
}

TEST(SaveFaults, EveryAllocationAndOpen) {
  const Bytes old = twoPageFile();
  struct Mode {
    const char* name;
    uint32_t saveFlags, optionFlags;
    int pageNumber;
  };
  const std::vector<Mode> modes = {{"new", 0, 0, 1},
                                   {"append", GIF_SAVE_APPEND, 0, 1},
                                   {"insert", 0, GIF_OPT_INSERT, 1},
                                   {"replace", 0, GIF_OPT_REPLACE, 2}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      FaultRun r = saveUnderFault(old, m.saveFlags, m.optionFlags, m.pageNumber,
                                  [n] { kernFaultAllocation(n); });
      EXPECT_EQ(r.endCalls, 1);
      if (r.status == GIF_OK) break;
      EXPECT_EQ(r.status, GIF_E_NOMEM);
      EXPECT_EQ(r.file, old);  // nothing touched before every block is had
    }
    for (int64_t n = 1; n <= 2; ++n) {
      SCOPED_TRACE(n);
      FaultRun r =
          saveUnderFault(old, m.saveFlags, m.optionFlags, m.pageNumber, [n] { kernFaultOpen(n); });
      EXPECT_EQ(r.endCalls, 1);
      if (n == 1 && m.saveFlags == 0 && m.optionFlags == 0) {
        EXPECT_EQ(r.status, GIF_E_CREATE);
      } else if (n == 1) {
        // The existing file would not open for writing: it is refused, not
        // written anew, and keeps its pages.
        EXPECT_EQ(r.status, GIF_E_CREATE);
        EXPECT_EQ(r.file, old);
      } else if (m.saveFlags || m.optionFlags) {
        EXPECT_EQ(r.status, GIF_OK);
      }
    }
  }
}

TEST(SaveFaults, WriteLimitAtEveryByte) {
  const Bytes old = twoPageFile();
  struct Mode {
    const char* name;
    uint32_t saveFlags, optionFlags;
    int pageNumber;
    bool restored;  // a failure leaves the existing file as it was
  };
  const std::vector<Mode> modes = {{"new", 0, 0, 1, false},
                                   {"append", GIF_SAVE_APPEND, 0, 1, true},
                                   {"insert", 0, GIF_OPT_INSERT, 1, false},
                                   {"replace", 0, GIF_OPT_REPLACE, 2, false}};
  // Bytes an append writes: the page from one byte past the old trailer
  // on, then its first byte over the trailer. A placement writes the same
  // page but links it only where it ends up, so a limit up to that many
  // bytes (the placement refused at its first write) leaves the old file.
  const FaultRun appended = saveUnderFault(old, GIF_SAVE_APPEND, 0, 1, [] {});
  const int64_t appendBytes = int64_t(appended.file.size()) - int64_t(old.size()) + 1;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    FaultRun clean = saveUnderFault(old, m.saveFlags, m.optionFlags, m.pageNumber, [] {});
    ASSERT_EQ(clean.status, GIF_OK);
    for (int64_t n = 0;; ++n) {
      SCOPED_TRACE(n);
      FaultRun r = saveUnderFault(old, m.saveFlags, m.optionFlags, m.pageNumber,
                                  [n] { kernFaultWriteLimit(n); });
      EXPECT_EQ(r.endCalls, 1);
      if (r.status == GIF_OK) {
        EXPECT_EQ(r.file, clean.file);
        break;
      }
      EXPECT_EQ(r.status, GIF_E_WRITE);
      if (m.restored || (m.optionFlags && n <= appendBytes)) {
        EXPECT_EQ(r.file, old);
      }
    }
  }
}

TEST(SaveFaults, ReadLimitWhileAddingAndPlacing) {
  const Bytes old = twoPageFile();
  for (uint32_t placement : {0u, GIF_OPT_INSERT, GIF_OPT_REPLACE}) {
    SCOPED_TRACE(placement);
    const uint32_t saveFlags = placement ? 0 : GIF_SAVE_APPEND;
    const FaultRun clean = saveUnderFault(old, saveFlags, placement, 1, [] {});
    ASSERT_EQ(clean.status, GIF_OK);
    for (int64_t n = 0;; ++n) {
      SCOPED_TRACE(n);
      FaultRun r = saveUnderFault(old, saveFlags, placement, 1, [n] { kernFaultReadLimit(n); });
      EXPECT_EQ(r.endCalls, 1);
      if (r.status == GIF_OK) {
        // Success means the page was added to the old pages, never that the
        // file was written anew after a read gave out.
        EXPECT_EQ(r.file, clean.file);
        break;
      }
      // A failed read while the file is checked or its pages are found
      // leaves it untouched (never written anew); one while bytes move is
      // a failed move.
      if (r.status == GIF_E_READ) {
        EXPECT_EQ(r.file, old);
      } else {
        EXPECT_NE(placement, 0u);
        EXPECT_EQ(r.status, GIF_E_WRITE);
      }
    }
  }
}

}  // namespace
}  // namespace pellgif::test
