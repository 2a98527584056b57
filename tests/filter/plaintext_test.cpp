// The Plain Text Extension renderer and the sub-block reader, called
// directly: the text sub-blocks sit in a temporary file opened through the
// kernel, and the row callback collects the rows the renderer hands on.
#include "plaintext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// A text grid in pixels and the size of one character cell in it. The grid need not be a multiple
// of the cell, and a cell side may be 0; several tests depend on both.
struct Grid {
  uint16_t width, height;
  uint8_t cellWidth, cellHeight;
  uint8_t fg = 1, bg = 0;
};

// Two-byte fields are laid out low byte first, so a width of 32768 becomes 0x00, 0x80. The
// position is fixed at 7, 9; the grid takes the remaining eight bytes.
PlainTextHeader header(const Grid& g) {
  // Through the byte layout, so that the header parser is exercised too.
  const uint8_t b[12] = {7,
                         0,
                         9,
                         0,
                         uint8_t(g.width),
                         uint8_t(g.width >> 8),
                         uint8_t(g.height),
                         uint8_t(g.height >> 8),
                         g.cellWidth,
                         g.cellHeight,
                         g.fg,
                         g.bg};
  return plainTextHeaderFromBytes(b);
}

// Text as data sub-blocks of `chunk` bytes and the terminator, then a
// marker byte that shows where the file was left.
constexpr uint8_t kMarker = 0x3B;
// "ABCDEFGHIJ" with a chunk of 3 becomes blocks of 3, 3, 3 and 1 bytes, then the zero length and
// the marker. A reader that stops anywhere but just behind the zero length does not see 0x3B next.
Bytes textBlocks(const std::string& text, int chunk = 255) {
  return GifBuilder().subBlocks(Bytes(text.begin(), text.end()), chunk).byte(kMarker).bytes();
}

// What one run of the renderer left behind. rows, flags and indices grow together, one entry per
// callback; nextByte keeps its -2 when the file could not be opened.
struct Rendered {
  int32_t status = 0;
  std::vector<std::vector<uint8_t>> rows;  // one colour index per pixel
  std::vector<int32_t> flags, indices;
  int32_t nextByte = -2;  // the byte after where the file was left
};

// Reaches the callback as an integer in the request's userData, so it must outlive the
// renderPlainText call. Width and depth have to match the grid and the bitmap, since the row is
// unpacked by them, and out must be set before the first row arrives.
struct Collector {
  int32_t width = 0;
  int32_t depth = 8;
  int32_t stopAt = -1;  // row index that gets result 0
  Rendered* out = nullptr;
};

// Unpacks one row at the bitmap depth (1-7 packed MSB first, else bytes).
std::vector<uint8_t> unpack(const uint8_t* row, int32_t width, int32_t depth) {
  std::vector<uint8_t> px(static_cast<size_t>(width));
  for (int32_t p = 0; p < width; ++p) {
    // Any depth outside 1 to 7, including 0, 9 and 32, is read as one byte per pixel.
    if (depth < 1 || depth > 7) {
      px[size_t(p)] = row[p];
      continue;
    }
    uint32_t v = 0;
    for (int32_t b = 0; b < depth; ++b) {
      // Bit position counted from the start of the row, so a pixel may straddle two bytes: at
      // depth 3, pixel 2 takes bits 6 and 7 of byte 0 and bit 7, the highest, of byte 1.
      const uint32_t bit = uint32_t(p * depth + b);
      v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    }
    px[size_t(p)] = uint8_t(v);
  }
  return px;
}

// Row callback: stores an unpacked copy of the row with its flags and index. The row at stopAt is
// still recorded before 0 is returned for it; with stopAt at -1 no row index matches and every
// call returns GIF_OK.
int32_t collect(FileInfoRecord*, BitmapRecord*, uint8_t* row, int32_t flags, int32_t index,
                int32_t count, uintptr_t user) {
  auto* c = reinterpret_cast<Collector*>(user);
  EXPECT_EQ(count, 1);
  c->out->rows.push_back(unpack(row, c->width, c->depth));
  c->out->flags.push_back(flags);
  c->out->indices.push_back(index);
  return index == c->stopAt ? 0 : GIF_OK;
}

// Runs the renderer over a file holding the text blocks and collects what it hands on. A readLimit
// of 0 or more makes reads fail after that many bytes; a negative one leaves them alone.
Rendered render(const Grid& g, const Bytes& file, int32_t depth = 8, int32_t stopAt = -1,
                int64_t readLimit = -1) {
  TempFile tmp(file, "text.bin");
  Rendered out;
  Collector c{g.width, depth, stopAt, &out};
  BitmapRecord bitmap{};
  bitmap.bitsPerPixel = depth;
  FileInfoRecord info{};
  LoadRequest request{};
  request.bitmap = &bitmap;
  request.rowCallback = collect;
  request.userData = reinterpret_cast<uintptr_t>(&c);
  request.info = &info;
  const int32_t fh = kernOpenFile(tmp.name(), KERN_OPEN_READ, KERN_PERM_READ);
  EXPECT_NE(fh, -1);
  if (fh == -1) return out;
  // Set only once the file is open, so that the limit falls on the renderer's own reads.
  if (readLimit >= 0) kernFaultReadLimit(readLimit);
  const PlainTextHeader h = header(g);
  BlockCursor in(fh);
  out.status = renderPlainText(&request, in, &h);
  // The limit has to go before the next byte is read, or that read would run into it as well. The
  // same cursor is used, so the byte comes from where the renderer stopped.
  kernFaultReadLimit(-1);
  out.nextByte = in.byte();
  kernCloseFile(fh);
  return out;
}

Rendered render(const Grid& g, const std::string& text, int32_t depth = 8) {
  return render(g, textBlocks(text), depth);
}

// '#' for a cell with some foreground pixel, '.' for one that is all
// background; one string per cell row. Pixels outside whole cells must be
// background.
std::vector<std::string> cellInk(const Grid& g, const Rendered& r) {
  std::vector<std::string> out;
  // Integer division drops partial cells: 37 pixels at cell width 12 give 3 columns, and 50 rows
  // at cell height 24 give 2. A zero side counts as no cells, so width 0 still yields one empty
  // string per cell row, while height 0 yields no strings.
  const int32_t cols = g.cellWidth ? g.width / g.cellWidth : 0;
  const int32_t rows = g.cellHeight ? g.height / g.cellHeight : 0;
  for (int32_t j = 0; j < rows; ++j) {
    std::string line;
    for (int32_t i = 0; i < cols; ++i) {
      bool ink = false;
      for (int32_t y = j * g.cellHeight; y < (j + 1) * g.cellHeight; ++y)
        for (int32_t x = i * g.cellWidth; x < (i + 1) * g.cellWidth; ++x)
          ink |= r.rows[size_t(y)][size_t(x)] == g.fg;
      line += ink ? '#' : '.';
    }
    out.push_back(line);
  }
  // Covers the strips right of and below the whole cells. Without any columns or rows this is the
  // entire grid, which must then be plain background.
  for (int32_t y = 0; y < int32_t(r.rows.size()); ++y)
    for (int32_t x = 0; x < g.width; ++x)
      if (x >= cols * g.cellWidth || y >= rows * g.cellHeight) {
        EXPECT_EQ(r.rows[size_t(y)][size_t(x)], g.bg) << "outside the cells at " << x << "," << y;
      }
  return out;
}

// Rows must come once each, from top to bottom. Every row carries GIF_ROW_ALWAYS, the first and
// last carry their own flag too, and no pixel may have a colour other than the two of the grid.
void expectEveryRowOnce(const Grid& g, const Rendered& r) {
  // Asserted first because the loop indexes the collected vectors up to the grid height.
  ASSERT_EQ(r.rows.size(), size_t(g.height));
  for (int32_t y = 0; y < g.height; ++y) {
    EXPECT_EQ(r.indices[size_t(y)], y);
    const int32_t want =
        GIF_ROW_ALWAYS | (y == 0 ? GIF_ROW_FIRST : 0) | (y == g.height - 1 ? GIF_ROW_LAST : 0);
    EXPECT_EQ(r.flags[size_t(y)], want) << "row " << y;
    for (uint8_t v : r.rows[size_t(y)]) EXPECT_TRUE(v == g.fg || v == g.bg);
  }
}

// Characters fill the cells from left to right and then downwards; those beyond the last cell are
// dropped, but their bytes are still consumed, as the marker check shows.
TEST(PlainText, CellsTakeTheTextRowByRow) {
  // 32 / 8 = 4 columns and 16 / 8 = 2 rows, eight cells in all.
  const Grid grid4x2{32, 16, 8, 8, 1, 0};
  struct Case {
    const char* name;
    Grid grid;
    Bytes file;
    std::vector<std::string> ink;
    std::string sameAs;  // a text that must give the very same pixels
  };
  // The control character text is written as adjacent literals because A to D are hex digits and
  // would otherwise be taken into the escape before them. Its eight bytes alternate blank and
  // letter, hence ".#.#" twice.
  const Case cases[] = {
      {"ten characters, eight cells",
       grid4x2,
       textBlocks("ABCDEFGHIJ"),
       {"####", "####"},
       "ABCDEFGH"},
      {"two characters", grid4x2, textBlocks("AB"), {"##..", "...."}, ""},
      {"no text", grid4x2, textBlocks(""), {"....", "...."}, ""},
      {"split over sub-blocks", grid4x2, textBlocks("ABCDEFGHIJ", 3), {"####", "####"}, "ABCDEFGH"},
      {"controls and bytes above 0xF7 are spaces that use a cell",
       grid4x2,
       textBlocks("\x0A"
                  "A\x1F"
                  "B\xF8"
                  "C\xFF"
                  "D"),
       {".#.#", ".#.#"},
       ""},
      {"0x20 is a space, 0xF7 and 0xE9 are drawn",
       grid4x2,
       textBlocks(" \xF7\xE9 "),
       {".##.", "...."},
       ""},
      {"partial column gets no character",
       Grid{20, 8, 8, 8, 1, 0},
       textBlocks("ABC"),
       {"##"},
       "AB"},
      {"partial row gets no character", Grid{16, 12, 8, 8, 1, 0}, textBlocks("ABC"), {"##"}, "AB"},
      {"cell 12x24 on odd grid",
       Grid{37, 50, 12, 24, 4, 9},
       textBlocks("MW.,ij"),
       {"###", "###"},
       ""},
      {"cell width 0 draws nothing", Grid{16, 8, 0, 8, 1, 0}, textBlocks("AB"), {""}, ""},
      {"cell height 0 draws nothing", Grid{16, 8, 8, 0, 1, 0}, textBlocks("AB"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered r = render(c.grid, c.file);
    ASSERT_EQ(r.status, GIF_OK) << statusName(r.status);
    EXPECT_EQ(r.nextByte, kMarker) << "file left after the zero-length block";
    expectEveryRowOnce(c.grid, r);
    EXPECT_EQ(cellInk(c.grid, r), c.ink);
    // Ink alone shows only that a cell was drawn on; comparing with the shorter text shows that
    // the right characters landed there.
    if (!c.sameAs.empty()) {
      EXPECT_EQ(render(c.grid, c.sameAs).rows, r.rows);
    }
  }
}

// 0xE9 is e acute and 0xF7 the division sign in Latin-1. Differing from both 'e' and each other
// rules out a fallback to the plain letter or to one shared glyph.
TEST(PlainText, CharactersAreReadAsLatin1) {
  const Grid g{8, 16, 8, 16, 1, 0};
  const Rendered e = render(g, "e");
  const Rendered eAcute = render(g, "\xE9");
  const Rendered divide = render(g, "\xF7");
  EXPECT_NE(eAcute.rows, e.rows);
  EXPECT_NE(eAcute.rows, divide.rows);
  // The accent sits above the letter: the rows below the accent match 'e'.
  for (size_t y = 6; y < 16; ++y) EXPECT_EQ(eAcute.rows[y], e.rows[y]) << "row " << y;
}

TEST(PlainText, RowsAreExpandedToTheBitmapDepth) {
  // Cells of one pixel: a glyph with ink is one text pixel, a space none.
  // The row is text, other, text, other, other.
  const Grid g{5, 1, 1, 1, 5, 2};
  // Five characters for five one-pixel cells; the pattern below marks which of them leave ink.
  const Bytes file = textBlocks("A B  ");
  const std::vector<uint8_t> pattern = {1, 0, 1, 0, 0};
  for (int32_t depth : {1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 32}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const Rendered r = render(g, file, depth);
    ASSERT_EQ(r.status, GIF_OK);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.flags[0], 15) << "a single row is both first and last";
    const int32_t bits = depth >= 1 && depth <= 7 ? depth : 8;
    // Indices are cut to the depth: at depth 2, foreground 5 becomes 1 and background 2 stays 2;
    // at depth 1 they become 1 and 0. Depths 0, 9 and 32 use the full eight bits.
    const uint8_t mask = uint8_t((1u << bits) - 1);
    for (size_t p = 0; p < pattern.size(); ++p)
      EXPECT_EQ(r.rows[0][p], (pattern[p] ? 5 : 2) & mask) << "pixel " << p;
  }

  // The worked example at depth 3: 101 010 101 010 010.
  struct Raw {
    std::vector<uint8_t> bytes;
  } raw;
  // Keeps the packed bytes themselves, since collect would unpack them. Five pixels of 3 bits take
  // 15 bits, so two bytes hold the row.
  auto keep = [](FileInfoRecord*, BitmapRecord*, uint8_t* row, int32_t, int32_t, int32_t,
                 uintptr_t user) -> int32_t {
    reinterpret_cast<Raw*>(user)->bytes.assign(row, row + 2);
    return GIF_OK;
  };
  TempFile tmp(file);
  BitmapRecord bitmap{};
  bitmap.bitsPerPixel = 3;
  FileInfoRecord info{};
  LoadRequest request{};
  request.bitmap = &bitmap;
  request.rowCallback = keep;
  request.userData = reinterpret_cast<uintptr_t>(&raw);
  request.info = &info;
  const int32_t fh = kernOpenFile(tmp.name(), KERN_OPEN_READ, KERN_PERM_READ);
  ASSERT_NE(fh, -1);
  const PlainTextHeader h = header(g);
  BlockCursor in(fh);
  EXPECT_EQ(renderPlainText(&request, in, &h), GIF_OK);
  kernCloseFile(fh);
  ASSERT_EQ(raw.bytes.size(), 2u);
  EXPECT_EQ(raw.bytes[0], 0xAA);
  // The lowest bit lies past the fifth pixel, so its value is left open.
  EXPECT_EQ(raw.bytes[1] & 0xFE, 0xA4);
}

TEST(PlainText, DepthOneMasksTheIndices) {
  // Foreground 2 and background 3: text pixels are 0, all others 1.
  const Grid g{16, 8, 8, 8, 2, 3};
  const Rendered r = render(g, "H", 1);
  ASSERT_EQ(r.status, GIF_OK);
  // The same glyph at full depth serves as the mask of text pixels; 200 and 3 stay distinct there.
  const Rendered full = render(Grid{16, 8, 8, 8, 200, 3}, "H", 8);
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 16; ++x)
      EXPECT_EQ(r.rows[y][x], full.rows[y][x] == 200 ? 0 : 1) << x << "," << y;
  // Makes sure the reference really has ink in the first cell and none in the second, so that the
  // comparison above is not between two blank grids.
  EXPECT_EQ(cellInk(Grid{16, 8, 8, 8, 200, 3}, full), std::vector<std::string>{"#."});
}

// Row 2 gets result 0: it is the last row delivered, the 0 comes back as the renderer's status,
// and the live counts return to their earlier values.
TEST(PlainText, CallbackResultStopsTheRows) {
  const Grid g{16, 8, 8, 8, 1, 0};
  const int32_t before = filterLiveCount();
  const int32_t objects = kernLiveCount(nullptr, 0);
  const Rendered r = render(g, textBlocks("AB"), 8, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.indices, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(filterLiveCount(), before);
  EXPECT_EQ(kernLiveCount(nullptr, 0), objects);
}

// A grid of width 0 still calls back once per row, with empty rows, and height 0 gives no calls. A
// side above 32767 is refused with GIF_E_FORMAT, yet the cursor still ends behind the text.
TEST(PlainText, GridsWithoutPixelsOrTooLarge) {
  struct Case {
    const char* name;
    Grid grid;
    int32_t status;
    size_t rows;
  };
  const Case cases[] = {
      {"width 0", {0, 3, 8, 8}, GIF_OK, 3},
      {"height 0", {16, 0, 8, 8}, GIF_OK, 0},
      {"both 0", {0, 0, 0, 0}, GIF_OK, 0},
      {"width above 32767", {32768, 8, 8, 8}, GIF_E_FORMAT, 0},
      {"height above 32767", {8, 65535, 8, 8}, GIF_E_FORMAT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t before = kernLiveCount(nullptr, 0);
    const Rendered r = render(c.grid, textBlocks("ABC"));
    EXPECT_EQ(r.status, c.status) << statusName(r.status);
    EXPECT_EQ(r.rows.size(), c.rows);
    for (const auto& row : r.rows) EXPECT_TRUE(row.empty());
    EXPECT_EQ(r.nextByte, kMarker) << "the text is passed over in every case";
    EXPECT_EQ(kernLiveCount(nullptr, 0), before);
  }
}

// Two sweeps: one fails the nth allocation for rising n until a render succeeds, the other cuts
// the reads at each byte. Neither may leave anything live or deliver a row from a failed render.
TEST(PlainText, EveryFailureReleasesEverything) {
  FaultScope faults;
  const Grid g{24, 16, 8, 8, 1, 0};
  const Bytes file = textBlocks("ABCDEFG", 2);  // several sub-blocks: the text block grows
  const Rendered clean = render(g, file);
  ASSERT_EQ(clean.status, GIF_OK);
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ASSERT_LT(n, 1000) << "allocation faults never stopped failing";
    const int32_t filter = filterLiveCount();
    const int32_t all = kernLiveCount(nullptr, 0);
    // Set up by hand because render() opens the file itself and leaves no point between opening
    // and rendering at which to arm an allocation fault.
    TempFile tmp(file);
    Rendered out;
    Collector c{g.width, 8, -1, &out};
    BitmapRecord bitmap{};
    bitmap.bitsPerPixel = 8;
    FileInfoRecord info{};
    LoadRequest request{};
    request.bitmap = &bitmap;
    request.rowCallback = collect;
    request.userData = reinterpret_cast<uintptr_t>(&c);
    request.info = &info;
    const int32_t fh = kernOpenFile(tmp.name(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_NE(fh, -1);  // opened before the fault is armed
    kernFaultReset();
    kernFaultAllocation(n);
    const PlainTextHeader h = header(g);
    BlockCursor in(fh);
    const int32_t status = renderPlainText(&request, in, &h);
    kernCloseFile(fh);
    kernFaultReset();
    EXPECT_EQ(filterLiveCount(), filter);
    EXPECT_EQ(kernLiveCount(nullptr, 0), all) << "drawing objects left";
    // Success means n has passed the last allocation the renderer makes, so the sweep is complete;
    // the rows must then equal the clean ones.
    if (status == GIF_OK) {
      EXPECT_EQ(out.rows, clean.rows);
      break;
    }
    EXPECT_EQ(status, GIF_E_NOMEM) << statusName(status);
    EXPECT_TRUE(out.rows.empty()) << "no row before the surface is complete";
  }

  // Text cut short at every byte.
  for (int64_t limit = 0; limit + 1 < int64_t(file.size()); ++limit) {
    SCOPED_TRACE("bytes readable " + std::to_string(limit));
    const int32_t filter = filterLiveCount();
    const int32_t all = kernLiveCount(nullptr, 0);
    kernFaultReset();
    const Rendered r = render(g, file, 8, -1, limit);
    EXPECT_EQ(r.status, GIF_E_READ) << statusName(r.status);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(filterLiveCount(), filter);
    EXPECT_EQ(kernLiveCount(nullptr, 0), all);
  }
}

// Each file is read twice, once gathering the data and once with a null data pointer, which passes
// over the blocks but still reports status, length and end position.
TEST(PlainText, ReadSubBlocks) {
  struct Case {
    const char* name;
    Bytes file;
    int32_t status;
    Bytes data;
    // In the two-block case 1 + 3 + 1 + 2 + 1 = 8, leaving the 9 unread. The -1 of the failing
    // cases is not compared.
    int32_t endPos;  // file position after the call
  };
  const Case cases[] = {
      {"zero-length block alone", {0, 9}, GIF_OK, {}, 1},
      {"3 and 2 bytes",
       {3, 'a', 'b', 'c', 2, 'd', 'e', 0, 9},
       GIF_OK,
       {'a', 'b', 'c', 'd', 'e'},
       8},
      {"ends inside a sub-block", {3, 'a', 'b', 'c', 4, 'd'}, GIF_E_READ, {}, -1},
      {"ends before the terminator", {2, 'a', 'b'}, GIF_E_READ, {}, -1},
      {"empty file", {}, GIF_E_READ, {}, -1},
  };
  for (const Case& c : cases) {
    for (bool gather : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (gather ? ", gathered" : ", skipped"));
      TempFile tmp(c.file);
      const int32_t fh = kernOpenFile(tmp.name(), KERN_OPEN_READ, KERN_PERM_READ);
      ASSERT_NE(fh, -1);
      // An address the reader could not have produced, and a length none of the cases has, make
      // any store visible. An empty result must replace the pointer with null, while a failure
      // must leave both as they were.
      uint8_t sentinel = 0;
      uint8_t* data = &sentinel;
      uint32_t length = 77;
      const int64_t allocs = kernCounters().allocations;
      BlockCursor in(fh);
      const int32_t status = readSubBlocks(in, gather ? &data : nullptr, &length);
      const int32_t pos = in.position();
      kernCloseFile(fh);
      EXPECT_EQ(status, c.status);
      if (!gather) {
        EXPECT_EQ(kernCounters().allocations, allocs) << "skipping allocates nothing";
      }
      if (status != GIF_OK) {
        EXPECT_EQ(data, &sentinel) << "nothing stored on failure";
        EXPECT_EQ(length, 77u);
        continue;
      }
      EXPECT_EQ(pos, c.endPos);
      EXPECT_EQ(length, c.data.size());
      if (!gather) continue;
      if (c.data.empty()) {
        EXPECT_EQ(data, nullptr);
      } else {
        EXPECT_EQ(Bytes(data, data + length), c.data);
        // Gathered data belongs to the caller. With no data the pointer is null and there is
        // nothing to release.
        kernFree(data, GIF_WHERE);
      }
    }
  }
}

// The first allocation fails before anything is held, the second after one has succeeded, so the
// latter also shows that memory already obtained is given back.
TEST(PlainText, ReadSubBlocksOutOfMemoryStoresNothing) {
  FaultScope faults;
  const Bytes file = {3, 'a', 'b', 'c', 2, 'd', 'e', 0};
  for (int64_t n : {1, 2}) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    TempFile tmp(file);
    const int32_t fh = kernOpenFile(tmp.name(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_NE(fh, -1);
    const int32_t before = filterLiveCount();
    kernFaultReset();
    kernFaultAllocation(n);
    uint8_t* data = nullptr;
    uint32_t length = 77;
    BlockCursor in(fh);
    EXPECT_EQ(readSubBlocks(in, &data, &length), GIF_E_NOMEM);
    kernFaultReset();
    kernCloseFile(fh);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(filterLiveCount(), before);
  }
}

}  // namespace
}  // namespace pellgif::test
