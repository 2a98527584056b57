// A contact sheet of an animation: its frames as a browser shows them, in
// a grid, each over a light checkerboard where the screen is transparent,
// with the page number, delay and disposal written under it in the
// built-in font of text pages. Frames are scaled down so that the sheet
// fits a screen; long animations show every k-th page and say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pellgif/pellgif.hpp"

namespace pellgif {

struct SheetFrame {
  RgbaImage image;  // the coalesced frame
  int page = 0;     // from 1
  int delay = 0;    // milliseconds
  int disposal = 0;
};

struct SheetOptions {
  int columns = 0;     // 0: chosen to fit the screen
  double scale = 0.0;  // 0: chosen to fit the screen; else the factor asked for
};

// Pages of an animation of `pageCount` pages that a sheet shows: every
// one up to kSheetMaxFrames, else every k-th from page 1 (k the step).
constexpr int kSheetMaxFrames = 200;
int sheetStep(int pageCount);

struct SheetRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct Sheet {
  RgbaImage image;
  std::vector<SheetRect> tiles;   // where each frame stands, scaled
  std::vector<SheetRect> labels;  // the text under each frame
  double scale = 1.0;
  int columns = 1;
  // The layout: the cells laid out, and each tile's size.
  int count = 0;
  int screenWidth = 0;
  int screenHeight = 0;
  int tileWidth = 1;
  int tileHeight = 1;
  int cellWidth = 1;
  int cellHeight = 1;
};

// The sheet drawn frame by frame, so that no frame is kept once drawn:
// startSheet lays out `count` frames of `screenWidth` x `screenHeight` and
// fills the background; drawSheetFrame draws frame `index` (from 0) in its
// cell; finishSheet writes the title and, when fewer frames were drawn
// than laid out, cuts the rows that stayed empty. False with `error` when
// there is nothing to draw.
[[nodiscard]] bool startSheet(int count, int screenWidth, int screenHeight,
                              const SheetOptions& options, Sheet& out, std::string& error);
[[nodiscard]] bool drawSheetFrame(Sheet& sheet, int index, const SheetFrame& frame,
                                  std::string& error);
void finishSheet(Sheet& sheet, const std::string& title);

// Lays out and draws the sheet. `title` heads it (the file name and what
// was taken). False with `error` when there is nothing to draw.
[[nodiscard]] bool renderSheet(const std::vector<SheetFrame>& frames, const std::string& title,
                               const SheetOptions& options, Sheet& out, std::string& error);

// Draws `text` in the built-in 8x8 font with its top-left corner at
// (x, y), clipped to `maxWidth` pixels and to the image.
void drawSheetText(RgbaImage& image, int x, int y, const std::string& text, int maxWidth,
                   const uint8_t rgb[3]);

// What trySheetFile went through, for callers that follow it and word its
// failures themselves. Every field is optional.
struct SheetRun {
  // The file name the title gives; the path's own name when empty.
  std::string name;
  // Told of each page once it is read (from 1), drawn or skipped.
  std::function<void(int page)> pageRead;
  // Told of a damaged page: its number, its status and the byte where
  // reading stopped.
  std::function<void(int page, int32_t status, int32_t stop)> damaged;
  // Filled by the call: the file as described (with `partial`, where its
  // description stopped), whether it opened, the page whose read failed
  // (0 when no page's did), the file's pages, the step and the frames
  // drawn.
  FileInfo file;
  bool opened = false;
  int failedPage = 0;
  int pageCount = 0;
  int step = 1;
  int shown = 0;
};

// The whole job of a contact sheet of `gif`: the frames read one by one
// and each drawn as it is read (none is kept), every sheetStep-th page
// from page 1, under the title "NAME: N pages, WxH" (and ", one page in K
// shown (M)" when not every page is). `read` is how the file is read: its
// budget and threads as for FrameReader; with `partial`, a file damaged
// in its description or at a page gives the sheet of the frames before
// the damage (GIF_OK, `run->damaged` told of the page); with `tolerant`,
// a damaged page is drawn as far as it can be read, and the frames after
// it too; with neither, damage fails with its status. GIF_OK with the
// sheet in `out`, else the status with `error` saying what failed, in
// words that follow the file's name in a message (GIF_E_FORMAT for a
// screen without pixels, GIF_E_NOPAGE for a file without frames,
// GIF_E_NOMEM when memory ran out); `out` is then empty.
[[nodiscard]] int32_t trySheetFile(const std::filesystem::path& gif, const SheetOptions& options,
                                   Sheet& out, std::string& error, const ReadOptions& read = {},
                                   SheetRun* run = nullptr);

}  // namespace pellgif
