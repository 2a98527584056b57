// Sheet layout: a title line, then cells in rows of `columns`, each cell a
// bordered tile with the frame and two label lines under it. Tiles are
// box-filtered when scaled down (each tile pixel the average of the
// screen pixels it covers, alpha weighted) and taken nearest when scaled
// up, then laid over the checkerboard by their alpha.
#include "pellgif/sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "gdi.h"

namespace pellgif {
namespace {

constexpr int kMargin = 8;
constexpr int kGap = 8;
constexpr int kGlyph = 8;               // the font's cell, unscaled
constexpr int kLabelLine = kGlyph + 2;  // one label line with its spacing
constexpr int kLabelLines = 2;
constexpr int kLabelWidth = 14 * kGlyph;  // "disp 3 restore"
constexpr int kTitleHeight = kGlyph + 8;
constexpr int kChecker = 8;  // checkerboard square, tile pixels
// A sheet chosen by itself fits this screen; one whose scale or columns
// are asked for may be larger, up to the hard limit.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1200;
constexpr int kHardLimit = 8192;
constexpr double kMinScale = 0.01;
constexpr double kMaxScale = 16.0;

const uint8_t kBackground[3] = {255, 255, 255};
const uint8_t kBorder[3] = {160, 160, 160};
const uint8_t kInk[3] = {32, 32, 32};
const uint8_t kCheckerLight[3] = {246, 246, 246};
const uint8_t kCheckerDark[3] = {222, 222, 222};

void put(RgbaImage& image, int x, int y, const uint8_t rgb[3]) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  uint8_t* p = &image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
  p[0] = rgb[0];
  p[1] = rgb[1];
  p[2] = rgb[2];
  p[3] = 255;
}

const char* disposalName(int disposal) {
  switch (disposal) {
    case 0:
      return "none";
    case 1:
      return "keep";
    case 2:
      return "clear";
    case 3:
      return "restore";
    default:
      return "?";
  }
}

struct Layout {
  double scale = 1.0;
  int tileWidth = 1;  // the scaled frame, border not included
  int tileHeight = 1;
  int columns = 1;
  int rows = 1;
  int cellWidth = 1;
  int cellHeight = 1;
  int width = 1;
  int height = 1;
};

Layout layOut(int frames, int screenWidth, int screenHeight, int columns, double scale) {
  Layout l;
  l.scale = scale;
  l.tileWidth = std::max(1, int(std::lround(screenWidth * scale)));
  l.tileHeight = std::max(1, int(std::lround(screenHeight * scale)));
  l.cellWidth = std::max(l.tileWidth + 2, kLabelWidth);
  l.cellHeight = l.tileHeight + 2 + 2 + kLabelLines * kLabelLine;
  if (columns > 0) {
    l.columns = std::min(columns, frames);
  } else {
    // Columns that make the sheet about as wide as a screen is for its
    // height.
    const double ideal = std::sqrt(double(frames) * l.cellHeight * kScreenWidth /
                                   (double(l.cellWidth) * kScreenHeight));
    l.columns = std::clamp(int(std::lround(ideal)), 1, frames);
  }
  l.rows = (frames + l.columns - 1) / l.columns;
  l.width = 2 * kMargin + l.columns * l.cellWidth + (l.columns - 1) * kGap;
  l.height = 2 * kMargin + kTitleHeight + l.rows * l.cellHeight + (l.rows - 1) * kGap;
  return l;
}

// The frame scaled into the tile at (left, top), over the checkerboard.
void drawTile(RgbaImage& sheet, const RgbaImage& frame, int left, int top, int tileWidth,
              int tileHeight) {
  const int w = frame.width, h = frame.height;
  for (int ty = 0; ty < tileHeight; ++ty) {
    const int y0 = int(int64_t(ty) * h / tileHeight);
    const int y1 = std::max(y0 + 1, int(int64_t(ty + 1) * h / tileHeight));
    for (int tx = 0; tx < tileWidth; ++tx) {
      const int x0 = int(int64_t(tx) * w / tileWidth);
      const int x1 = std::max(x0 + 1, int(int64_t(tx + 1) * w / tileWidth));
      // Alpha-weighted sums, so that transparent pixels lend no colour.
      uint64_t r = 0, g = 0, b = 0, alpha = 0, count = 0;
      for (int y = y0; y < y1 && y < h; ++y)
        for (int x = x0; x < x1 && x < w; ++x) {
          const uint8_t* p = &frame.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
          r += uint64_t(p[0]) * p[3];
          g += uint64_t(p[1]) * p[3];
          b += uint64_t(p[2]) * p[3];
          alpha += p[3];
          ++count;
        }
      const uint8_t* under = ((tx / kChecker + ty / kChecker) & 1) ? kCheckerDark : kCheckerLight;
      uint8_t rgb[3];
      if (count == 0 || alpha == 0) {
        std::memcpy(rgb, under, 3);
      } else {
        const uint64_t full = count * 255;  // alpha of a fully opaque area
        const uint64_t sums[3] = {r, g, b};
        for (int c = 0; c < 3; ++c)
          rgb[c] = uint8_t((sums[c] + uint64_t(under[c]) * (full - alpha) + full / 2) / full);
      }
      put(sheet, left + tx, top + ty, rgb);
    }
  }
}

}  // namespace

int sheetStep(int pageCount) {
  return pageCount <= kSheetMaxFrames ? 1 : (pageCount + kSheetMaxFrames - 1) / kSheetMaxFrames;
}

void drawSheetText(RgbaImage& image, int x, int y, const std::string& text, int maxWidth,
                   const uint8_t rgb[3]) {
  const int chars = std::min(int(text.size()), std::max(0, maxWidth) / kGlyph);
  if (chars <= 0) return;
  const int width = chars * kGlyph;
  // The characters are drawn on a one-bit surface of the kernel, with the
  // font that text pages use, and the set bits are laid on the image.
  KernObject bitmap = kernCreateBitmap(width, kGlyph, 1, 1, nullptr, "api\\sheet", __LINE__);
  KernObject font = kernCreateFont(kGlyph, kGlyph, 0, 0, 400, 0, 0, 0, 255, 0, 0, 0, 1, nullptr,
                                   "api\\sheet", __LINE__);
  KernContext screen = kernCreateDC("DISPLAY", nullptr, nullptr, nullptr, "api\\sheet", __LINE__);
  KernContext memory = screen ? kernCreateCompatibleDC(screen, "api\\sheet", __LINE__) : nullptr;
  const int rowBytes = 2 * ((width + 15) / 16);
  std::vector<uint8_t> bits(size_t(rowBytes) * kGlyph, 0);
  bool drawn = false;
  if (bitmap && font && memory) {
    KernObject savedBitmap = SelectObject(memory, bitmap);
    KernObject savedFont = SelectObject(memory, font);
    SetTextColor(memory, 0xFFFFFF);
    SetBkMode(memory, GDI_BK_TRANSPARENT);
    SetTextAlign(memory, GDI_TA_TOP_LEFT);
    PatBlt(memory, 0, 0, width, kGlyph, GDI_ROP_BLACKNESS);
    for (int i = 0; i < chars; ++i) {
      const uint8_t c = uint8_t(text[size_t(i)]);
      const uint16_t one[2] = {uint16_t(c >= 0x20 && c < 0x7F ? c : '?'), 0};
      KernRect cell{i * kGlyph, 0, (i + 1) * kGlyph, kGlyph};
      DrawTextW(memory, one, 1, &cell, 0);
    }
    SelectObject(memory, savedBitmap);
    SelectObject(memory, savedFont);
    drawn = true;
  }
  if (memory) kernDeleteDC(memory, "api\\sheet", __LINE__);
  if (screen) kernDeleteDC(screen, "api\\sheet", __LINE__);
  if (font) kernDeleteObject(font, "api\\sheet", __LINE__);
  if (drawn) drawn = GetBitmapBits(bitmap, int32_t(bits.size()), bits.data()) > 0;
  if (bitmap) kernDeleteObject(bitmap, "api\\sheet", __LINE__);
  if (!drawn) return;
  for (int row = 0; row < kGlyph; ++row)
    for (int col = 0; col < width; ++col)
      if (bits[size_t(row) * size_t(rowBytes) + size_t(col / 8)] & (0x80 >> (col % 8)))
        put(image, x + col, y + row, rgb);
}

bool startSheet(int count, int screenWidth, int screenHeight, const SheetOptions& options,
                Sheet& out, std::string& error) {
  if (count < 1 || screenWidth < 1 || screenHeight < 1) {
    error = "there are no frames to show";
    return false;
  }
  // The scale asked for, or 1; then smaller until the sheet fits.
  const bool chosen = options.scale <= 0.0 && options.columns <= 0;
  // Frames narrower than their labels are drawn larger, by a whole
  // factor so that their pixels stay square blocks.
  const int enlarge = std::clamp(kLabelWidth / screenWidth, 1, 4);
  double scale =
      options.scale > 0.0 ? std::clamp(options.scale, kMinScale, kMaxScale) : double(enlarge);
  Layout layout = layOut(count, screenWidth, screenHeight, options.columns, scale);
  const int limitWidth = chosen ? kScreenWidth : kHardLimit;
  const int limitHeight = chosen ? kScreenHeight : kHardLimit;
  for (int round = 0; round < 64; ++round) {
    bool fitsScreen = layout.width <= kScreenWidth && layout.height <= kScreenHeight;
    bool fits = layout.width <= limitWidth && layout.height <= limitHeight;
    // An asked-for scale is kept as long as the sheet stays under the hard
    // limit; without one, the frames shrink until the sheet fits a screen.
    if (fits && (options.scale > 0.0 || fitsScreen)) break;
    if (layout.tileWidth <= 1 && layout.tileHeight <= 1) break;
    const double factor =
        std::min(double(limitWidth) / layout.width, double(limitHeight) / layout.height);
    if (options.scale <= 0.0 && !fitsScreen)
      scale *= std::clamp(std::min(factor, double(kScreenWidth) / layout.width), 0.5, 0.95);
    else
      scale *= std::clamp(factor, 0.5, 0.95);
    layout = layOut(count, screenWidth, screenHeight, options.columns, scale);
  }

  out = Sheet{};
  out.scale = layout.scale;
  out.columns = layout.columns;
  out.count = count;
  out.screenWidth = screenWidth;
  out.screenHeight = screenHeight;
  out.tileWidth = layout.tileWidth;
  out.tileHeight = layout.tileHeight;
  out.cellWidth = layout.cellWidth;
  out.cellHeight = layout.cellHeight;
  out.image = {layout.width, layout.height,
               std::vector<uint8_t>(size_t(layout.width) * size_t(layout.height) * 4)};
  for (int y = 0; y < layout.height; ++y)
    for (int x = 0; x < layout.width; ++x) put(out.image, x, y, kBackground);
  return true;
}

bool drawSheetFrame(Sheet& sheet, int index, const SheetFrame& f, std::string& error) {
  if (index < 0 || index >= sheet.count || f.image.width != sheet.screenWidth ||
      f.image.height != sheet.screenHeight ||
      f.image.pixels.size() != size_t(sheet.screenWidth) * size_t(sheet.screenHeight) * 4) {
    error = "the frames differ in size";
    return false;
  }
  const int column = index % sheet.columns, row = index / sheet.columns;
  const int cellLeft = kMargin + column * (sheet.cellWidth + kGap);
  const int cellTop = kMargin + kTitleHeight + row * (sheet.cellHeight + kGap);
  // A one-pixel border, then the frame inside it.
  for (int x = 0; x < sheet.tileWidth + 2; ++x) {
    put(sheet.image, cellLeft + x, cellTop, kBorder);
    put(sheet.image, cellLeft + x, cellTop + sheet.tileHeight + 1, kBorder);
  }
  for (int y = 0; y < sheet.tileHeight + 2; ++y) {
    put(sheet.image, cellLeft, cellTop + y, kBorder);
    put(sheet.image, cellLeft + sheet.tileWidth + 1, cellTop + y, kBorder);
  }
  SheetRect tile{cellLeft + 1, cellTop + 1, sheet.tileWidth, sheet.tileHeight};
  drawTile(sheet.image, f.image, tile.left, tile.top, tile.width, tile.height);
  sheet.tiles.push_back(tile);

  SheetRect label{cellLeft, cellTop + sheet.tileHeight + 4, sheet.cellWidth,
                  kLabelLines * kLabelLine};
  const std::string first = "#" + std::to_string(f.page) + " " + std::to_string(f.delay) + "ms";
  const std::string second = "disp " + std::to_string(f.disposal) + " " + disposalName(f.disposal);
  drawSheetText(sheet.image, label.left, label.top, first, label.width, kInk);
  drawSheetText(sheet.image, label.left, label.top + kLabelLine, second, label.width, kInk);
  sheet.labels.push_back(label);
  return true;
}

void finishSheet(Sheet& sheet, const std::string& title) {
  drawSheetText(sheet.image, kMargin, kMargin, title, sheet.image.width - 2 * kMargin, kInk);
  const int drawn = int(sheet.tiles.size());
  if (drawn >= sheet.count || drawn == 0) return;
  // The rows no frame reached go.
  const int rows = (drawn + sheet.columns - 1) / sheet.columns;
  const int height = 2 * kMargin + kTitleHeight + rows * sheet.cellHeight + (rows - 1) * kGap;
  if (height < sheet.image.height) {
    sheet.image.height = height;
    sheet.image.pixels.resize(size_t(sheet.image.width) * size_t(height) * 4);
  }
}

bool renderSheet(const std::vector<SheetFrame>& frames, const std::string& title,
                 const SheetOptions& options, Sheet& out, std::string& error) {
  if (frames.empty() || frames[0].image.width < 1 || frames[0].image.height < 1) {
    error = "there are no frames to show";
    return false;
  }
  if (!startSheet(int(frames.size()), frames[0].image.width, frames[0].image.height, options, out,
                  error))
    return false;
  for (size_t i = 0; i < frames.size(); ++i)
    if (!drawSheetFrame(out, int(i), frames[i], error)) return false;
  finishSheet(out, title);
  return true;
}

namespace {

bool damageStatus(int32_t status) {
  return status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW;
}

int32_t sheetFile(const std::filesystem::path& gif, const SheetOptions& options, Sheet& out,
                  std::string& error, const ReadOptions& read, SheetRun& run) {
  FrameReader reader;
  ReadOptions opening = read;
  // Damaged pages are redrawn tolerantly one by one below; the reader
  // itself stops at them.
  opening.tolerant = false;
  int32_t status = reader.tryOpen(gif, opening);
  run.file = reader.file();
  const FileInfo& d = reader.file();
  if (status != GIF_OK) {
    error = statusName(status) + " (" + statusWords(status) + ")";
    return status;
  }
  run.opened = true;
  if (d.screenWidth < 1 || d.screenHeight < 1) {
    error = "the logical screen is " + std::to_string(d.screenWidth) + "x" +
            std::to_string(d.screenHeight) + " and has no pixels to show";
    return GIF_E_FORMAT;
  }
  const int pages = reader.frameCount();
  const int step = sheetStep(pages);
  run.pageCount = pages;
  run.step = step;
  if (!startSheet((pages + step - 1) / step, d.screenWidth, d.screenHeight, options, out, error))
    return GIF_E_NOPAGE;
  // Each frame is drawn on the sheet as it is read, and then dropped.
  SheetFrame frame;
  Page stored;
  int shown = 0;
  for (int page = 1; page <= pages; ++page) {
    status = reader.tryNext(frame.image, &stored, false);
    if (damageStatus(status) && (read.partial || read.tolerant)) {
      if (run.damaged) run.damaged(page, status, reader.stopPosition());
      // The frames after a damaged page are drawn over it.
      if (!read.tolerant) break;
      status = reader.tryRedrawTolerant(frame.image, &stored, false);
    }
    if (status != GIF_OK) {
      run.failedPage = page;
      run.file = reader.file();
      error = "page " + std::to_string(page) + ": " + statusName(status) + " (" +
              statusWords(status) + ")";
      return status;
    }
    if (run.pageRead) run.pageRead(page);
    if ((page - 1) % step != 0) continue;
    frame.page = page;
    frame.delay = stored.delay;
    frame.disposal = stored.disposal;
    if (!drawSheetFrame(out, shown++, frame, error)) return GIF_E_FORMAT;
    run.shown = shown;
  }
  run.file = reader.file();
  if (shown == 0) {
    error = "there are no frames to show";
    return GIF_E_NOPAGE;
  }
  const std::string titleName = run.name.empty()
                                    ? gif.filename().string()
                                    : std::filesystem::path(run.name).filename().string();
  std::string title = titleName + ": " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                      ", " + std::to_string(d.screenWidth) + "x" + std::to_string(d.screenHeight);
  if (step > 1)
    title += ", one page in " + std::to_string(step) + " shown (" + std::to_string(shown) + ")";
  finishSheet(out, title);
  return GIF_OK;
}

}  // namespace

int32_t trySheetFile(const std::filesystem::path& gif, const SheetOptions& options, Sheet& out,
                     std::string& error, const ReadOptions& read, SheetRun* run) {
  SheetRun own;
  SheetRun& r = run ? *run : own;
  r.opened = false;
  r.failedPage = 0;
  r.pageCount = 0;
  r.step = 1;
  r.shown = 0;
  error.clear();
  try {
    const int32_t status = sheetFile(gif, options, out, error, read, r);
    if (status != GIF_OK) out = Sheet{};
    return status;
  } catch (const std::bad_alloc&) {
    out = Sheet{};
    r.failedPage = 0;
    error = statusName(GIF_E_NOMEM) + " (" + statusWords(GIF_E_NOMEM) + ")";
    return GIF_E_NOMEM;
  }
}

}  // namespace pellgif
