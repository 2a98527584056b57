// The optimizer: written files show the same frames as the input (read
// back through the filter and through giflib), the planned size is the
// size written, and each level gains where it should.
#include "pellgif/optimize.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pellgif {
namespace {

namespace fs = std::filesystem;

constexpr Pixel kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u;
constexpr Pixel kWhite = 0xFFFFFFFFu;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pellgif-optimize-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  fs::path file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Frames built in code: each frame a function of (frame, x, y).
template <typename Colour>
Animation makeAnimation(int width, int height, int frames, Colour colour, int delay = 40) {
  Animation a;
  a.width = width;
  a.height = height;
  a.loop = 0;
  for (int f = 0; f < frames; ++f) {
    std::vector<Pixel> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels[size_t(y) * size_t(width) + size_t(x)] = colour(f, x, y);
    addPixels(a, pixels, delay);
  }
  return a;
}

// Reads a file's frames as the tool does: coalesced through the filter,
// with each page's delay and the comment in effect at it.
bool readThroughFilter(const fs::path& path, Animation& out) {
  pellgif::FrameReader reader;
  if (reader.tryOpen(path) != GIF_OK || reader.frameCount() < 1) return false;
  if (reader.file().loopCount) out.loop = uint16_t(*reader.file().loopCount);
  // A comment stays in effect once met: without one at the last page
  // there is none at all.
  std::optional<std::string> last;
  if (pellgif::tryComment(path, reader.frameCount(), last) != GIF_OK) return false;
  for (int page = 1; page <= reader.frameCount(); ++page) {
    pellgif::RgbaImage frame;
    pellgif::Page stored;
    std::optional<std::string> comment;
    if (reader.tryNext(frame, &stored) != GIF_OK) return false;
    if (last && pellgif::tryComment(path, page, comment) != GIF_OK) return false;
    if (page == 1) {
      out.width = frame.width;
      out.height = frame.height;
    }
    addFrame(out, frame, stored.delay, stored.userInput, comment);
  }
  return true;
}

// The frames giflib decodes, drawn on a transparent screen and disposed of
// as each page asks; the loop count of its NETSCAPE block.
struct GiflibFrames {
  std::vector<std::vector<Pixel>> frames;
  std::vector<int> delays;
  std::optional<int> loop;
};

bool readThroughGiflib(const fs::path& path, GiflibFrames& out) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return false;
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    DGifCloseFile(gif, &error);
    return false;
  }
  const int width = gif->SWidth, height = gif->SHeight;
  std::vector<Pixel> canvas(size_t(width) * size_t(height), 0), saved;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    for (int e = 0; e < image.ExtensionBlockCount; ++e) {
      const ExtensionBlock& block = image.ExtensionBlocks[e];
      if (block.Function == CONTINUE_EXT_FUNC_CODE && block.ByteCount == 3 && block.Bytes[0] == 1)
        out.loop = block.Bytes[1] | block.Bytes[2] << 8;
    }
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    const GifImageDesc& d = image.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x, cy = d.Top + y;
        if (cx >= width || cy >= height) continue;
        const int index = image.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
        if (index == gcb.TransparentColor) continue;
        Pixel p = 0xFF000000u;
        if (map && index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          p |= uint32_t(c.Blue) << 16 | uint32_t(c.Green) << 8 | c.Red;
        }
        canvas[size_t(cy) * size_t(width) + size_t(cx)] = p;
      }
    out.frames.push_back(canvas);
    out.delays.push_back(gcb.DelayTime * 10);
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = d.Top; y < std::min(d.Top + d.Height, height); ++y)
        for (int x = d.Left; x < std::min(d.Left + d.Width, width); ++x)
          canvas[size_t(y) * size_t(width) + size_t(x)] = 0;
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas = saved;
    }
  }
  DGifCloseFile(gif, &error);
  return true;
}

std::vector<std::vector<Pixel>> framesOf(const Animation& a) {
  std::vector<std::vector<Pixel>> frames;
  for (size_t i = 0; i < a.frameCount(); ++i) frames.push_back(a.frame(i));
  return frames;
}

// Index of the first frame that differs, or -1.
int firstDifference(const std::vector<std::vector<Pixel>>& a,
                    const std::vector<std::vector<Pixel>>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return int(i);
  return -1;
}

// Optimizes, writes, and checks the written file against `input` through
// the filter and through giflib; the planned size must be the size written.
void expectLossless(const Animation& input, int level, const fs::path& output,
                    OptimizedAnimation* planOut = nullptr) {
  SCOPED_TRACE("level " + std::to_string(level));
  OptimizeOptions options;
  options.level = level;
  OptimizedAnimation plan;
  std::string error;
  ASSERT_TRUE(optimizeAnimation(input, options, plan, error)) << error;
  ASSERT_EQ(writeOptimized(output, plan), GIF_OK);
  EXPECT_EQ(fs::file_size(output), plan.bytes);

  Animation back;
  ASSERT_TRUE(readThroughFilter(output, back));
  EXPECT_EQ(back.width, input.width);
  EXPECT_EQ(back.height, input.height);
  const std::vector<std::vector<Pixel>> frames = framesOf(input);
  EXPECT_EQ(firstDifference(framesOf(back), frames), -1);
  EXPECT_EQ(back.delays, input.delays);
  EXPECT_EQ(back.loop, input.loop);
  EXPECT_EQ(back.comments, input.comments);

  GiflibFrames peer;
  ASSERT_TRUE(readThroughGiflib(output, peer));
  EXPECT_EQ(firstDifference(peer.frames, frames), -1);
  EXPECT_EQ(peer.delays, input.delays);
  if (input.loop) {
    EXPECT_EQ(peer.loop, std::optional<int>(*input.loop));
  }
  if (planOut) *planOut = std::move(plan);
}

// ---- the size measure -------------------------------------------------

TEST(PlannedSize, CountsWhatTheEncoderWrites) {
  // One page per case through the filter; the file holds 13 + 3 * 2^depth
  // (global table) + 19 (loop) + the page + 1, so the image data is what
  // is left. Cases cross a table reset (random data) and long runs.
  std::mt19937 random(7);
  struct Case {
    const char* name;
    int width, height, colours;
    bool noise;
  } cases[] = {{"one pixel", 1, 1, 2, false},
               {"flat", 300, 200, 2, false},
               {"noise, 4 colours", 256, 256, 4, true},
               {"noise, 256 colours", 300, 300, 256, true}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Animation a = makeAnimation(c.width, c.height, 1, [&](int, int x, int y) {
      const uint32_t v = c.noise ? random() % uint32_t(c.colours) : uint32_t((x / 7 + y / 5) % 2);
      return 0xFF000000u | v * 0x010101u;
    });
    expectLossless(a, 2, dir.file(std::string(c.name) + ".gif"));
  }
}

// ---- gains of each level ----------------------------------------------

struct Sizes {
  size_t levels[4] = {};
};

Sizes optimizedSizes(const Animation& a, const TempDir& dir, const std::string& name) {
  Sizes s;
  for (int level = 1; level <= 3; ++level) {
    OptimizedAnimation plan;
    expectLossless(a, level, dir.file(name + std::to_string(level) + ".gif"), &plan);
    s.levels[level] = plan.bytes;
  }
  return s;
}

// What the frames take written whole, one page each.
size_t wholeFramesSize(const Animation& a, const TempDir& dir) {
  const fs::path path = dir.file("whole.gif");
  pellgif::Writer writer;
  EXPECT_EQ(writer.tryOpen(path), GIF_OK);
  for (size_t i = 0; i < a.frameCount(); ++i) {
    pellgif::Page page;
    page.width = a.width;
    page.height = a.height;
    std::vector<Pixel> palette;
    for (Pixel p : a.frame(i)) {
      auto at = std::find(palette.begin(), palette.end(), p);
      page.indices.push_back(uint8_t(at - palette.begin()));
      if (at == palette.end()) palette.push_back(p);
    }
    for (Pixel p : palette) page.palette.push_back({uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
    pellgif::SaveOptions save;
    save.bitsPerPixel = 8;
    EXPECT_EQ(writer.tryAppend(page, save), GIF_OK);
  }
  writer.close();
  return size_t(fs::file_size(path));
}

TEST(Optimize, MovingDotOnStaticBackground) {
  // A striped background that never changes and a 3x3 dot moving along it.
  auto colour = [](int f, int x, int y) {
    const int dx = 4 + f * 5, dy = 10 + f;
    if (x >= dx && x < dx + 3 && y >= dy && y < dy + 3) return kRed;
    return (x / 4 + y / 3) % 3 == 0 ? kBlue : (y % 5 == 0 ? kGreen : kWhite);
  };
  Animation a = makeAnimation(80, 40, 12, colour);
  TempDir dir;
  const size_t whole = wholeFramesSize(a, dir);
  Sizes s = optimizedSizes(a, dir, "dot");
  // Level 1 writes only the dot's old and new place after frame 1.
  EXPECT_LT(s.levels[1] * 3, whole);
  EXPECT_LT(s.levels[2], s.levels[1]);  // the shared table
  EXPECT_LE(s.levels[3], s.levels[2]);
}

TEST(Optimize, UnchangedFramesTakeOnePixel) {
  Animation a =
      makeAnimation(64, 64, 5, [](int, int x, int y) { return (x ^ y) & 8 ? kRed : kBlue; });
  TempDir dir;
  for (int level = 1; level <= 3; ++level) {
    OptimizedAnimation plan;
    expectLossless(a, level, dir.file("same" + std::to_string(level) + ".gif"), &plan);
    for (size_t i = 1; i < plan.pages.size(); ++i) {
      EXPECT_EQ(plan.pages[i].width, 1);
      EXPECT_EQ(plan.pages[i].height, 1);
    }
  }
}

TEST(Optimize, FramesThatChangeEverywhereGainNothing) {
  // Noise, new in every frame: no page can shrink, and no level makes
  // pages larger than the whole frames.
  std::mt19937 random(11);
  Animation a = makeAnimation(
      48, 48, 4, [&](int, int, int) { return 0xFF000000u | (random() % 16) * 0x100F01u; });
  TempDir dir;
  const size_t whole = wholeFramesSize(a, dir);
  Sizes s = optimizedSizes(a, dir, "noise");
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    EXPECT_LE(s.levels[level], whole + 3 * 16);  // the shared table may stand apart
  }
}

TEST(Optimize, TransparentScreenAndDisposals) {
  // A dot that moves over a transparent screen: pages must clear where it
  // was, which needs disposal 2 or 3; a frame with more colours than one
  // table holds forces local tables.
  Animation a = makeAnimation(40, 20, 6, [](int f, int x, int y) -> Pixel {
    const uint32_t v = uint32_t(x + y * 40) % 200;
    if (f == 4) return 0xFF000000u | v * 0x000101u;
    if (f == 5) return 0xFF000080u | v << 16;
    const int dx = f * 6;
    return x >= dx && x < dx + 4 && y >= 5 && y < 9 ? kGreen : 0;
  });
  a.comments = {std::string("first"),  std::string("first"),  std::string("first"),
                std::string("second"), std::string("second"), std::string("second")};
  a.delays = {10, 20, 30, 0, 650, 1230};
  TempDir dir;
  optimizedSizes(a, dir, "clear");
}

// The plan's pages as written: geometry, timing, disposal, palette and
// indices.
bool samePlan(const OptimizedAnimation& a, const OptimizedAnimation& b) {
  if (a.bytes != b.bytes || a.depth != b.depth || a.globalTable != b.globalTable ||
      a.pages.size() != b.pages.size() || a.comments != b.comments)
    return false;
  for (size_t i = 0; i < a.pages.size(); ++i) {
    const pellgif::Page &p = a.pages[i], &q = b.pages[i];
    if (p.left != q.left || p.top != q.top || p.width != q.width || p.height != q.height ||
        p.disposal != q.disposal || p.delay != q.delay ||
        p.transparentIndex != q.transparentIndex || p.indices != q.indices ||
        p.palette.size() != q.palette.size())
      return false;
    for (size_t k = 0; k < p.palette.size(); ++k)
      if (p.palette[k].red != q.palette[k].red || p.palette[k].green != q.palette[k].green ||
          p.palette[k].blue != q.palette[k].blue)
        return false;
  }
  return true;
}

TEST(Optimize, ThreadsGiveTheSamePlan) {
  // Whole-file plans made side by side must give what one thread gives:
  // global tables with and without a transparent slot, and local tables
  // (a frame of 200 colours beside the moving dot).
  Animation global = makeAnimation(60, 30, 8, [](int f, int x, int y) -> Pixel {
    if (x >= f * 6 && x < f * 6 + 4 && y >= 5 && y < 9) return kGreen;
    return (x / 4 + y / 3) % 3 == 0 ? kBlue : (f % 3 == 2 && y > 20 ? 0 : kWhite);
  });
  Animation local = makeAnimation(40, 20, 6, [](int f, int x, int y) -> Pixel {
    if (f == 3) return 0xFF000000u | (uint32_t(x + y * 40) % 200) * 0x000101u;
    return x >= f * 6 && x < f * 6 + 4 && y >= 5 && y < 9 ? kRed : 0;
  });
  // Frames planned ahead on other threads are taken only where the planner
  // stands where they assumed: a cursor that moves over still text (pages
  // restored with disposal 3 where that is smaller), a box that comes and
  // goes (disposal 2), and enough frames to wrap the window of frames in
  // flight.
  Animation cursor = makeAnimation(64, 40, 40, [](int f, int x, int y) -> Pixel {
    const int cx = (f * 7) % 56, cy = 4 + (f * 3) % 30;
    if (x >= cx && x < cx + 5 && y >= cy && y < cy + 6 && (x - cx) <= (y - cy)) return kRed;
    if (f % 9 > 4 && x >= 40 && x < 52 && y >= 20 && y < 30) return kGreen;
    if (f % 7 == 3 && y > 34) return 0;
    return (x % 6 < 4 && y % 8 < 5 && (x / 6 + y / 8 + (y > 30 ? f / 5 : 0)) % 3 != 0) ? kBlue
                                                                                       : kWhite;
  });
  for (const Animation* a : {&global, &local, &cursor})
    for (int level = 1; level <= 3; ++level) {
      SCOPED_TRACE("level " + std::to_string(level));
      OptimizeOptions options;
      options.level = level;
      OptimizedAnimation one, many;
      std::string error;
      ASSERT_TRUE(optimizeAnimation(*a, options, one, error)) << error;
      for (int threads : {2, 4}) {
        options.threads = threads;
        ASSERT_TRUE(optimizeAnimation(*a, options, many, error)) << error;
        EXPECT_TRUE(samePlan(one, many)) << threads << " threads";
      }
    }
}

TEST(Optimize, OneTableServesThePagesItCovers) {
  // Two sets of 200 colours in turn, 400 in all: local tables, where the
  // pages of one set can share the file's global table.
  Animation a = makeAnimation(40, 20, 5, [](int f, int x, int y) -> Pixel {
    const uint32_t v = uint32_t(x + y * 40) % 200;
    return 0xFF000000u | v | uint32_t(f % 2 ? 255 : 0) << 8 | uint32_t(v / 2) << 16;
  });
  TempDir dir;
  for (int level : {2, 3}) {
    OptimizedAnimation plan;
    expectLossless(a, level, dir.file("shared.gif"), &plan);
    EXPECT_EQ(plan.globalTable, false);
    EXPECT_EQ(plan.sharedTable.size(), size_t(256)) << "level " << level;
  }
}

// The minimum code size of each image of a file, in order.
std::vector<int> codeSizes(const std::vector<uint8_t>& gif) {
  std::vector<int> out;
  size_t at = 13 + ((gif[10] & 0x80) ? 3u << ((gif[10] & 7) + 1) : 0);
  while (at < gif.size() && gif[at] != 0x3B) {
    if (gif[at] == 0x2C) {
      const uint8_t packed = gif[at + 9];
      at += 10 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0);
      out.push_back(gif[at++]);
    } else {
      at += 2;
    }
    while (at < gif.size() && gif[at] != 0) at += gif[at] + 1u;
    ++at;
  }
  return out;
}

TEST(Optimize, PagesOfFewColoursTakeLowIndicesAndSmallCodeSizes) {
  // A first frame of 200 colours of noise around a transparent band, then
  // a small block in a few of them moving along the band, with holes:
  // under one global table the block's colours go to the low indices, its
  // pages are coded from a small code size, and their transparent index
  // (the holes) is one a decoder reads at that size.
  std::mt19937 random(3);
  std::vector<uint32_t> noise(64 * 64);
  for (uint32_t& v : noise) v = random() % 200;
  for (uint32_t v = 0; v < 200; ++v) noise[v] = v;  // every colour in frame 0
  Animation a = makeAnimation(64, 64, 6, [&](int f, int x, int y) -> Pixel {
    const uint32_t v = noise[size_t(y) * 64 + size_t(x)];
    if (y >= 20 && y < 28) {
      if (f == 0 || x < f * 8 || x >= f * 8 + 8 || (x + y) % 5 == 0) return Pixel(0);
      const uint32_t c = 190 + uint32_t(x + y + f) % 10;
      return 0xFF000000u | c | (c * 7 % 256) << 8 | (255 - c) << 16;
    }
    return 0xFF000000u | v | (v * 7 % 256) << 8 | (255 - v) << 16;
  });
  TempDir dir;
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    OptimizedAnimation plan;
    const fs::path path = dir.file("few.gif");
    expectLossless(a, level, path, &plan);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::vector<int> sizes = codeSizes(bytes);
    ASSERT_EQ(sizes.size(), size_t(6));
    EXPECT_EQ(sizes[0], 8);
    if (level >= 2) {
      EXPECT_TRUE(plan.globalTable);
      for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i], 5) << "page " << i + 1;
    }
  }
}

TEST(Optimize, SeveralPagesColoursMakeOneGlobalTable) {
  // Frames that change everywhere, in turn in 150 colours of 0..149, 150
  // of 100..249 and 200 others: too many for one table, so local tables;
  // no page's table holds another's colours, but one table of the first
  // 250 holds the pages of both of the first two sets, and takes the
  // place of their own tables.
  auto colourOf = [](int f, int x, int y) -> uint32_t {
    const int set = f % 3;
    if (set == 2) return 1000 + uint32_t(x * 5 + y * 11 + f) % 200;
    return uint32_t(x * 7 + y * 13 + f * 5) % 150 + (set == 1 ? 100 : 0);
  };
  Animation a = makeAnimation(48, 32, 5, [&](int f, int x, int y) -> Pixel {
    const uint32_t v = colourOf(f, x, y);
    return 0xFF000000u | (v & 255) | (v * 3 % 256) << 8 | (v >> 8) << 16;
  });
  TempDir dir;
  for (int level : {2, 3}) {
    SCOPED_TRACE(level);
    OptimizedAnimation plan;
    expectLossless(a, level, dir.file("merged.gif"), &plan);
    EXPECT_FALSE(plan.globalTable);
    ASSERT_EQ(plan.sharedTable.size(), size_t(256));
    ASSERT_EQ(plan.pages.size(), size_t(5));
    for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(plan.pages[i].palette, plan.sharedTable) << i;
    EXPECT_NE(plan.pages[2].palette, plan.sharedTable);
  }
}

TEST(Optimize, StandsInForThePipelinesPlanner) {
  // Frames through the sink come back as given, with their delays and
  // comments; a frame of another size is refused.
  Animation a = makeAnimation(30, 20, 4, [](int f, int x, int y) -> Pixel {
    return x >= f * 5 && x < f * 5 + 6 && y > 4 && y < 12 ? kRed : (y < 3 ? 0 : kWhite);
  });
  a.comments[2] = a.comments[3] = "two";  // in effect from frame 3 on
  TempDir dir;
  const fs::path out = dir.file("sink.gif");
  std::string error;
  pellgif::FrameSink sink = optimizingSink(out, {}, uint16_t(0), &error);
  for (size_t i = 0; i < a.frameCount(); ++i) {
    pellgif::FrameIn frame;
    frame.image.width = a.width;
    frame.image.height = a.height;
    for (Pixel p : a.frame(i))
      frame.image.pixels.insert(frame.image.pixels.end(),
                                {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)});
    frame.delay = a.delays[i];
    frame.comment = a.comments[i];
    ASSERT_EQ(sink.add(frame), GIF_OK);
  }
  pellgif::FrameIn other;
  other.image = {4, 4, std::vector<uint8_t>(64, 255)};
  EXPECT_EQ(sink.add(other), GIF_E_FORMAT);
  ASSERT_EQ(sink.finish(), GIF_OK) << error;
  Animation back;
  ASSERT_TRUE(readThroughFilter(out, back));
  EXPECT_EQ(firstDifference(framesOf(back), framesOf(a)), -1);
  EXPECT_EQ(back.delays, a.delays);
  EXPECT_EQ(back.comments, a.comments);
}

TEST(Optimize, FromFileToFile) {
  // A file of whole frames with a closing comment: the optimized file
  // shows the same frames with the same timing and keeps the comment.
  Animation a = makeAnimation(48, 24, 5, [](int f, int x, int y) -> Pixel {
    return x >= f * 8 && x < f * 8 + 7 && y > 6 && y < 16 ? kGreen : (x < 2 ? kBlue : kWhite);
  });
  TempDir dir;
  const fs::path input = dir.file("in.gif"), output = dir.file("out.gif");
  OptimizeOptions one;
  one.level = 1;
  OptimizedAnimation plain;
  std::string error;
  ASSERT_TRUE(optimizeAnimation(a, one, plain, error)) << error;
  ASSERT_EQ(writeOptimized(input, plain), GIF_OK);
  {
    // The closing comment goes in front of the trailer.
    std::vector<char> bytes(fs::file_size(input));
    std::FILE* f = std::fopen(input.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    const char block[] =
        "\x21\xFE\x03"
        "end"
        "\x00\x3B";
    bytes.pop_back();
    bytes.insert(bytes.end(), block, block + sizeof block - 1);
    f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    OptimizeOptions options;
    options.level = level;
    ASSERT_EQ(tryOptimizeFile(input, output, options, &error), GIF_OK) << error;
    Animation back;
    ASSERT_TRUE(readThroughFilter(output, back));
    EXPECT_EQ(firstDifference(framesOf(back), framesOf(a)), -1);
    EXPECT_EQ(back.delays, a.delays);
    EXPECT_EQ(back.loop, a.loop);
    std::optional<std::string> closing;
    ASSERT_EQ(pellgif::tryClosingComment(output, closing), GIF_OK);
    EXPECT_EQ(closing, std::optional<std::string>("end"));
  }
  EXPECT_NE(tryOptimizeFile(input, input, {}, &error), GIF_OK);
  EXPECT_TRUE(fs::exists(input));
  EXPECT_NE(tryOptimizeFile(dir.file("missing.gif"), output, {}, &error), GIF_OK);
}

TEST(Optimize, RefusesMalformedAnimations) {
  Animation a = makeAnimation(4, 4, 2, [](int, int, int) { return kRed; });
  a.rows.pop_back();
  OptimizedAnimation plan;
  std::string error;
  EXPECT_FALSE(optimizeAnimation(a, {}, plan, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(optimizeAnimation(Animation{}, {}, plan, error));
}

// ---- real files ---------------------------------------------------------

// A corpus folder: the environment's, else the one beside the project;
// empty when there is none.
fs::path corpusDir(const char* variable, const char* beside) {
  const char* env = std::getenv(variable);
  fs::path dir = env && *env ? fs::path(env) : fs::path(beside);
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

// Under the sanitizers the corpus sweeps take every fourth file, which
// keeps their run short; the normal build takes every file.
bool sanitized() {
#ifdef PELLGIF_SANITIZED_BUILD
  return true;
#else
  const char* flag = std::getenv("PELLGIF_SANITIZED");
  return flag && *flag && std::string(flag) != "0";
#endif
}

// PSNR (dB) of `got` against `want`, frame by frame together, over the
// RGB of every pixel; a pixel whose transparency differs counts as the
// largest error. Infinity when they are equal.
double psnr(const std::vector<std::vector<Pixel>>& got,
            const std::vector<std::vector<Pixel>>& want) {
  double total = 0;
  size_t count = 0;
  for (size_t f = 0; f < want.size() && f < got.size(); ++f)
    for (size_t k = 0; k < want[f].size(); ++k) {
      const Pixel a = got[f][k], b = want[f][k];
      count += 3;
      if ((a >> 24 != 0) != (b >> 24 != 0)) {
        total += 3.0 * 255 * 255;
        continue;
      }
      for (int shift : {0, 8, 16}) {
        const double d = double(int(a >> shift & 0xFF) - int(b >> shift & 0xFF));
        total += d * d;
      }
    }
  if (total == 0 || count == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (total / double(count)));
}

// The lossiness N and the PSNR every file keeps at it.
struct LossyFloor {
  int lossy;
  double decibels;
};
constexpr LossyFloor kLossyFloors[] = {{20, 36}, {80, 30}, {200, 26}};

// Optimizes `input` lossy at each N: the frames read back (through the
// filter and giflib) keep the floor's PSNR against the input frames, with
// the same count, delays, loop count and comments, and the file is no
// larger than the lossless one.
// `smaller`, when given, is set to whether the strongest lossiness made
// the file smaller than the lossless one.
void expectLossyFloors(const Animation& input, int level, const fs::path& output,
                       bool* smaller = nullptr) {
  OptimizeOptions options;
  options.level = level;
  OptimizedAnimation lossless;
  std::string error;
  ASSERT_TRUE(optimizeAnimation(input, options, lossless, error)) << error;
  const std::vector<std::vector<Pixel>> frames = framesOf(input);
  for (const LossyFloor& floor : kLossyFloors) {
    SCOPED_TRACE("lossy " + std::to_string(floor.lossy));
    options.lossy = floor.lossy;
    OptimizedAnimation plan;
    ASSERT_TRUE(optimizeAnimation(input, options, plan, error)) << error;
    EXPECT_LE(plan.bytes, lossless.bytes);
    if (smaller) *smaller = plan.bytes < lossless.bytes;
    ASSERT_EQ(writeOptimized(output, plan), GIF_OK);
    EXPECT_EQ(fs::file_size(output), plan.bytes);
    Animation back;
    ASSERT_TRUE(readThroughFilter(output, back));
    ASSERT_EQ(back.frameCount(), input.frameCount());
    EXPECT_GE(psnr(framesOf(back), frames), floor.decibels);
    EXPECT_EQ(back.delays, input.delays);
    EXPECT_EQ(back.loop, input.loop);
    EXPECT_EQ(back.comments, input.comments);
    GiflibFrames peer;
    ASSERT_TRUE(readThroughGiflib(output, peer));
    EXPECT_EQ(firstDifference(peer.frames, framesOf(back)), -1);
  }
}

// Every animation of `dir` that the filter and giflib read alike goes
// through every level: the frames come back, and the planned size is the
// size written; the plan is the same on 1, 2 and 4 threads; lossy, the
// frames keep their floors. Returns how many were checked.
int roundTripAnimations(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".gif") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  TempDir temp;
  int checked = 0, seen = 0;
  for (const fs::path& file : files) {
    GiflibFrames peer;
    if (!readThroughGiflib(file, peer) || peer.frames.size() < 2) continue;
    Animation input;
    if (!readThroughFilter(file, input)) continue;
    // Frames that the two readers see alike; the rest is a reader's
    // matter, not the optimizer's.
    if (input.frameCount() != peer.frames.size() ||
        size_t(input.width) * size_t(input.height) != peer.frames[0].size())
      continue;
    if (sanitized() && seen++ % 4 != 0) continue;
    SCOPED_TRACE(file.string());
    expectLossyFloors(input, 2, temp.file("lossy.gif"));
    for (int level = 1; level <= 3; ++level) {
      OptimizedAnimation one;
      expectLossless(input, level, temp.file("out.gif"), &one);
      // The same plan on any number of threads.
      for (int threads : {2, 4}) {
        OptimizeOptions options;
        options.level = level;
        options.threads = threads;
        OptimizedAnimation many;
        std::string error;
        EXPECT_TRUE(optimizeAnimation(input, options, many, error)) << error;
        EXPECT_TRUE(samePlan(one, many)) << "level " << level << ", " << threads << " threads";
      }
    }
    ++checked;
  }
  return checked;
}

TEST(Optimize, LossyKeepsItsFloors) {
  // Smooth gradients that drift (colours close to one another, where the
  // lossy routine has choices), over a moving shape and a transparent
  // corner; local tables (more than 256 colours) and one global table.
  Animation smooth = makeAnimation(96, 64, 6, [](int f, int x, int y) -> Pixel {
    if (x < 8 && y < 8) return 0;
    if (x >= 10 + f * 9 && x < 26 + f * 9 && y >= 20 && y < 36) return kRed;
    // 128 colours a frame, 3 apart from frame to frame: more than 256 in all.
    return 0xFF000000u | uint32_t(x / 6 * 12 + f * 3) | uint32_t(y / 8 * 20) << 8 |
           uint32_t(90 + f * 3) << 16;
  });
  Animation few = makeAnimation(80, 48, 5, [](int f, int x, int y) -> Pixel {
    const uint32_t v = uint32_t((x / 3 + y / 2 + f) % 60) * 4;
    return 0xFF000000u | v | (255 - v) << 8 | uint32_t(f * 30) << 16;
  });
  // Noise over all 256 colours of each frame (no index left for
  // transparency), drifting a little from frame to frame, so that much
  // of what is below is close enough to show through.
  Animation noisy = makeAnimation(64, 48, 4, [](int f, int x, int y) -> Pixel {
    const uint32_t h = (uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u) * 0x9E3779B1u;
    const uint32_t v = ((h >> 24) + ((h >> 8 ^ uint32_t(f) * 2654435761u) >> 31)) & 255;
    return 0xFF000000u | v | ((v * 5 + uint32_t(f) * 6) & 255) << 8 | (v * 11 & 255) << 16;
  });
  TempDir dir;
  for (const Animation* a : {&smooth, &few, &noisy})
    for (int level : {2, 3}) {
      SCOPED_TRACE("level " + std::to_string(level));
      bool smaller = false;
      expectLossyFloors(*a, level, dir.file("lossy.gif"), &smaller);
      EXPECT_TRUE(smaller);
    }
}

TEST(Optimize, CorpusAnimationsRoundTrip) {
  const fs::path dir = corpusDir("PELLGIF_CORPUS", PELLGIF_CORPUS_DIR);
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  EXPECT_GT(roundTripAnimations(dir), 0);
}

TEST(Optimize, BenchAnimationsRoundTrip) {
  const fs::path dir = corpusDir("PELLGIF_BENCH_CORPUS", PELLGIF_BENCH_CORPUS_DIR);
  if (dir.empty()) GTEST_SKIP() << "no bench corpus";
  // Large files: the sanitizers' run takes the corpus sweep alone.
  if (sanitized()) GTEST_SKIP() << "under the sanitizers";
  EXPECT_GT(roundTripAnimations(dir), 0);
}

}  // namespace
}  // namespace pellgif
