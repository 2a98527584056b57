// fltLoad against giflib on every corpus file: for every image page that
// giflib decodes whole, the rows (in pass order and replayed top to
// bottom), the palette and the Graphic Control fields must agree. Files
// giflib rejects must load with a clear status or tolerated rows, never
// a crash, a hang or a leak. Corpus files that come with expected indices
// or colours are checked against those as well.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "gif_builder.h"
#include "kernel.h"
#include "kernel_testing.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// ---- giflib's reading ------------------------------------------------------

// One page as giflib reads it line by line (DGifGetLine).
struct PeerPage {
  bool text = false;      // a Plain Text Extension, which giflib does not draw
  bool complete = false;  // every line was decoded
  int width = 0, height = 0;
  bool interlaced = false;
  std::vector<Bytes> fileRows;    // in file order: pass order when interlaced
  std::vector<uint32_t> palette;  // 0xRRGGBB; empty when no table applies
  bool hasGce = false;
  GraphicsControlBlock gce{};
};

struct PeerFile {
  bool opened = false;
  bool slurped = false;  // DGifSlurp accepted the whole file
  std::vector<PeerPage> pages;
  std::vector<Bytes> slurpRasters;  // RasterBits per image, file order
};

std::vector<uint32_t> paletteOf(const ColorMapObject* map) {
  std::vector<uint32_t> out;
  if (!map) return out;
  for (int i = 0; i < map->ColorCount; ++i)
    out.push_back(uint32_t(map->Colors[i].Red) << 16 | uint32_t(map->Colors[i].Green) << 8 |
                  map->Colors[i].Blue);
  return out;
}

PeerFile readWithGiflib(const std::filesystem::path& path) {
  PeerFile out;
  int error = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &error);
  if (!g) return out;
  out.opened = true;
  PeerPage pending;  // carries the Graphic Control seen since the last page
  // One record per pass; ends at the trailer or at giflib's first error.
  for (bool done = false; !done;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) break;
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(g) == GIF_ERROR) {
          done = true;
          break;
        }
        PeerPage page = pending;
        pending = PeerPage();
        page.width = g->Image.Width;
        page.height = g->Image.Height;
        page.interlaced = g->Image.Interlace;
        page.palette = paletteOf(g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap);
        bool ok = page.width > 0 && page.height > 0;
        for (int y = 0; ok && y < page.height; ++y) {
          Bytes line(size_t(page.width));
          ok = DGifGetLine(g, line.data(), page.width) != GIF_ERROR;
          if (ok) page.fileRows.push_back(std::move(line));
        }
        page.complete = ok;
        out.pages.push_back(std::move(page));
        done = !ok;
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) {
          done = true;
          break;
        }
        if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
          pending.hasGce = ext[0] == 4 && DGifExtensionToGCB(4, ext + 1, &pending.gce) == GIF_OK;
          if (ext[0] != 4) done = true;  // our load refuses such a block: stop pairing
        } else if (code == PLAINTEXT_EXT_FUNC_CODE) {
          if (!ext || ext[0] != 12) done = true;  // our walker refuses it: pages diverge
          PeerPage text;
          text.text = true;
          out.pages.push_back(text);
          pending = PeerPage();
        } else if (code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] > 11) {
          done = true;  // our walker refuses it
        }
        while (!done && ext) {
          if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) done = true;
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
      default:
        done = true;
        break;
    }
  }
  DGifCloseFile(g, &error);

  g = DGifOpenFileName(path.c_str(), &error);
  if (g) {
    out.slurped = DGifSlurp(g) == GIF_OK;
    if (out.slurped) {
      for (int i = 0; i < g->ImageCount; ++i) {
        const SavedImage& s = g->SavedImages[i];
        size_t n = size_t(s.ImageDesc.Width) * size_t(s.ImageDesc.Height);
        out.slurpRasters.emplace_back(s.RasterBits, s.RasterBits + (s.RasterBits ? n : 0));
      }
    }
    DGifCloseFile(g, &error);
  }
  return out;
}

// ---- our loading ------------------------------------------------------------

struct OurLoad {
  int32_t status = 0;
  BitmapRecord bitmap{};
  std::vector<int32_t> indices;
  std::vector<Bytes> rows;
};

int32_t keepRow(FileInfoRecord*, BitmapRecord* bm, uint8_t* row, int32_t, int32_t index, int32_t,
                uintptr_t userData) {
  auto* load = reinterpret_cast<OurLoad*>(userData);
  load->indices.push_back(index);
  load->rows.emplace_back(row, row + bm->width);
  return 1;
}

constexpr int32_t kUnsetDelay = -12345;

// Loads `page` into a bitmap of the given size at 8 bits per pixel, with
// a null context so that the load walks by itself.
OurLoad loadPage(const std::filesystem::path& path, int page, int width, int height,
                 bool anyRowOrder, uint32_t flags = 0) {
  OurLoad out;
  std::wstring name = widen(path.string());
  FileInfoRecord info{};
  FileOptions options{};
  options.pageNumber = page;
  options.flags = flags;
  out.bitmap.width = width;
  out.bitmap.height = height;
  out.bitmap.bitsPerPixel = 8;
  out.bitmap.bytesPerLine = (width + 3) / 4 * 4;
  out.bitmap.delay = kUnsetDelay;
  LoadRequest rq{name.c_str(),        &out.bitmap, &keepRow, reinterpret_cast<uintptr_t>(&out),
                 anyRowOrder ? 1 : 0, &info,       nullptr,  &options};
  out.status = fltLoad(&rq);
  return out;
}

// fltInfo's description of `page` (32767: the last page), as a host
// gets it before a load; pageNumber 0 when the file cannot be described.
FileInfoRecord describe(const std::filesystem::path& path, int page) {
  FileInfoRecord info{};
  std::wstring name = widen(path.string());
  int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return info;
  FileOptions options{};
  FileContext context{};
  options.pageNumber = page;
  context.pageNumber = page;
  InfoRequest request{file, &info, &context, &options};
  if (fltInfo(&request) != GIF_OK) info.pageNumber = 0;
  fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  return info;
}

std::vector<int> rowsInPassOrder(int height, bool interlaced) {
  std::vector<int> order;
  if (!interlaced) {
    for (int r = 0; r < height; ++r) order.push_back(r);
    return order;
  }
  const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int p = 0; p < 4; ++p)
    for (int r = start[p]; r < height; r += step[p]) order.push_back(r);
  return order;
}

uint32_t rgbOf(const PaletteEntry& e) {
  return uint32_t(e.red) << 16 | uint32_t(e.green) << 8 | e.blue;
}

// Files where our result rightly differs from giflib's on a page giflib
// decodes whole, with the reason.
const std::map<std::string, std::string>& knownDifferences() {
  static const std::map<std::string, std::string> known{};
  return known;
}

// `raster`: giflib's DGifSlurp rows of the same image, or
// null when DGifSlurp rejected the file.
void checkPage(const std::filesystem::path& path, int pageNumber, const PeerPage& peer,
               const Bytes* raster) {
  const std::vector<int> order = rowsInPassOrder(peer.height, peer.interlaced);
  // Pass order with the true row indices.
  OurLoad passes = loadPage(path, pageNumber, peer.width, peer.height, true);
  ASSERT_EQ(statusName(passes.status), statusName(GIF_OK));
  ASSERT_EQ(passes.rows.size(), peer.fileRows.size());
  for (size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(passes.indices[k], order[k]) << "delivery " << k;
    ASSERT_EQ(passes.rows[k], peer.fileRows[k]) << "row " << order[k];
  }
  // Top to bottom (replayed from the bitmap storage when interlaced).
  OurLoad rows = loadPage(path, pageNumber, peer.width, peer.height, false);
  ASSERT_EQ(statusName(rows.status), statusName(GIF_OK));
  ASSERT_EQ(rows.rows.size(), peer.fileRows.size());
  for (size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(rows.indices[size_t(order[k])], order[k]);
    ASSERT_EQ(rows.rows[size_t(order[k])], peer.fileRows[k]) << "row " << order[k];
  }
  if (raster) {
    // giflib 5.2's DGifSlurp stores interlaced images top to bottom.
    const size_t w = size_t(peer.width);
    for (size_t r = 0; r < rows.rows.size(); ++r)
      ASSERT_EQ(rows.rows[r],
                Bytes(raster->begin() + long(r * w), raster->begin() + long((r + 1) * w)))
          << "slurped row " << r;
  }
  // Palette.
  const BitmapRecord& bm = passes.bitmap;
  if (!peer.palette.empty()) {
    ASSERT_EQ(bm.colorCount, int32_t(peer.palette.size()));
    for (size_t i = 0; i < peer.palette.size(); ++i)
      ASSERT_EQ(rgbOf(bm.palette[i]), peer.palette[i]) << "palette entry " << i;
  }
  // Graphic Control fields.
  if (peer.hasGce) {
    bool transparent = peer.gce.TransparentColor != NO_TRANSPARENT_COLOR;
    EXPECT_EQ((bm.flags & KERN_BITMAP_TRANSPARENT) != 0, transparent);
    EXPECT_EQ((bm.flags & KERN_BITMAP_USER_INPUT) != 0, peer.gce.UserInputFlag);
    EXPECT_EQ(bm.delay, peer.gce.DelayTime * 10);
    EXPECT_EQ(bm.disposal, peer.gce.DisposalMode);
    if (transparent) {
      // giflib's index as the file holds it, beyond the palette too.
      EXPECT_EQ(bm.transparentColor, KERN_COLOR_INDEX(peer.gce.TransparentColor));
    }
  } else {
    EXPECT_EQ(bm.delay, kUnsetDelay);
    EXPECT_EQ(bm.flags, 0u);
  }
}

TEST(LoadGiflib, EveryCorpusFile) {
  auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    int32_t openBefore = kernOpenFileCount();
    PeerFile peer = readWithGiflib(path);
    auto known = knownDifferences().find(path.filename().string());
    int pageNumber = 0;
    size_t imageIndex = 0;
    for (const PeerPage& page : peer.pages) {
      ++pageNumber;
      if (page.text) continue;  // giflib draws no text page
      size_t image = imageIndex++;
      if (!page.complete || known != knownDifferences().end()) continue;
      SCOPED_TRACE("page " + std::to_string(pageNumber));
      const Bytes* raster =
          peer.slurped && image < peer.slurpRasters.size() ? &peer.slurpRasters[image] : nullptr;
      checkPage(path, pageNumber, page, raster);
      ++compared;
    }
    // Every page we count must end cleanly, with or without the tolerant
    // option; pages giflib rejects give a negative status or tolerated rows.
    // Pages are tried while fltInfo describes them (page 1 always, with a
    // small bitmap when even it cannot be described).
    for (int p = 1; p <= 64; ++p) {
      FileInfoRecord info = describe(path, p);
      if (info.pageNumber != p && p > 1) break;
      if (info.pageNumber != p) info.width = info.height = 16;
      const bool text = info.compression[0] == L'N';  // "NonInterlaced": a text page
      const int width = info.width, height = std::min(info.height, 4096);
      for (uint32_t flags : {0u, GIF_OPT_TOLERANT}) {
        OurLoad l = loadPage(path, p, width, height, p % 2 == 0, flags);
        if (l.status == GIF_OK && flags == 0 && !text) {
          EXPECT_EQ(l.rows.size(), size_t(height)) << "page " << p;
        }
        if (l.status > GIF_OK) ADD_FAILURE() << "page " << p << ": " << statusName(l.status);
        // Every bitmap here is small: running out of memory is a wrong
        // status (pages of width or height 0 among them).
        EXPECT_NE(statusName(l.status), statusName(GIF_E_NOMEM)) << "page " << p;
        EXPECT_EQ(filterLiveCount(), 0) << "page " << p;
        EXPECT_EQ(kernOpenFileCount(), openBefore) << "page " << p;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// The whole image of `page`, top to bottom, one index per pixel.
Bytes indicesOf(const std::filesystem::path& path, int page, OurLoad* load = nullptr) {
  FileInfoRecord info = describe(path, page);
  OurLoad l = loadPage(path, page, info.width, info.height, false);
  EXPECT_EQ(statusName(l.status), statusName(GIF_OK));
  Bytes flat;
  for (const Bytes& r : l.rows) flat.insert(flat.end(), r.begin(), r.end());
  if (load) *load = l;
  return flat;
}

TEST(LoadGiflib, ExpectedOutputsOfTheCorpus) {
  const auto dir = corpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  // Raw indices of each of muybridge's frames.
  for (int frame = 0; frame < 15; ++frame) {
    char name[64];
    std::snprintf(name, sizeof name, "wuffs/muybridge-frame-%03d.indexes", frame);
    SCOPED_TRACE(name);
    EXPECT_EQ(indicesOf(dir / "wuffs/muybridge.gif", frame + 1), readFileBytes(dir / name));
  }
  // Indices and palette (blue, green, red, alpha) of the bricks images.
  for (const char* stem : {"bricks-dither", "bricks-nodither", "bricks-gray"}) {
    SCOPED_TRACE(stem);
    const std::string s = std::string("wuffs/") + stem;
    OurLoad l;
    EXPECT_EQ(indicesOf(dir / (s + ".gif"), 1, &l), readFileBytes(dir / (s + ".indexes")));
    Bytes palette = readFileBytes(dir / (s + ".palette"));
    for (int i = 0; i < l.bitmap.colorCount && size_t(i) * 4 + 3 < palette.size(); ++i) {
      const PaletteEntry& e = l.bitmap.palette[i];
      EXPECT_EQ((Bytes{e.blue, e.green, e.red}),
                Bytes(palette.begin() + i * 4, palette.begin() + i * 4 + 3))
          << "entry " << i;
    }
  }
  // Single-frame files of the conformance suite whose one image covers
  // the screen: the frame's RGBA is the page's own colours (transparent
  // pixels have alpha 0). Composited frames are a renderer's business.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "gif-test-suite")) {
    if (entry.path().extension() != ".conf") continue;
    std::ifstream in(entry.path());
    std::map<std::string, std::string> conf;
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find(" = ");
      if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 3);
    }
    if (conf["frames"] != "frame0" || conf["pixels"].empty()) continue;
    const auto gif = dir / "gif-test-suite" / conf["input"];
    FileInfoRecord last = describe(gif, 32767), first = describe(gif, 1);
    if (last.pageNumber != 1 || first.width != first.screenWidth ||
        first.height != first.screenHeight)
      continue;
    OurLoad l;
    Bytes indices = indicesOf(gif, 1, &l);
    if (l.bitmap.left != 0 || l.bitmap.top != 0 || l.status != GIF_OK) continue;
    SCOPED_TRACE(conf["input"]);
    Bytes rgba = readFileBytes(dir / "gif-test-suite" / conf["pixels"]);
    ASSERT_EQ(rgba.size(), indices.size() * 4);
    const bool transparent = l.bitmap.flags & KERN_BITMAP_TRANSPARENT;
    const uint8_t clear = uint8_t(l.bitmap.transparentColor);
    for (size_t i = 0; i < indices.size(); ++i) {
      if (transparent && indices[i] == clear) {
        ASSERT_EQ(rgba[i * 4 + 3], 0) << "pixel " << i;
        continue;
      }
      const PaletteEntry& e = l.bitmap.palette[indices[i]];
      ASSERT_EQ((Bytes{e.red, e.green, e.blue, 255}),
                Bytes(rgba.begin() + long(i * 4), rgba.begin() + long(i * 4 + 4)))
          << "pixel " << i << " index " << int(indices[i]);
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace pellgif::test
