// The frame pipeline: random frame sequences written by AnimationWriter
// read back as the very frames given, composited by giflib (a plain
// compositor over DGifSlurp) and by the library's own FrameReader.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "giflib_file.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace {

using pellgif::FrameIn;
using pellgif::RgbaImage;

// The frames a browser shows for `path`, composited by giflib's reading:
// each image drawn over the screen left by the one before, then disposed
// of (2 clears its rectangle to transparent, 3 restores what was there).
std::vector<RgbaImage> giflibFrames(const std::filesystem::path& path) {
  pellgif::test::GiflibFile file(path);
  std::vector<RgbaImage> out;
  if (!file.gif) return out;
  GifFileType* gif = file.gif;
  const int W = gif->SWidth, H = gif->SHeight;
  RgbaImage screen{W, H, std::vector<uint8_t>(size_t(W) * size_t(H) * 4, 0)};
  for (int k = 0; k < gif->ImageCount; ++k) {
    const SavedImage& image = gif->SavedImages[k];
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, k, &gcb);
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    const GifImageDesc& d = image.ImageDesc;
    RgbaImage before = screen;
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        const int sx = d.Left + x, sy = d.Top + y;
        if (sx >= W || sy >= H) continue;
        const int index = image.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
        if (index == gcb.TransparentColor) continue;
        uint8_t* p = &screen.pixels[(size_t(sy) * size_t(W) + size_t(sx)) * 4];
        const GifColorType c = map && index < map->ColorCount ? map->Colors[index] : GifColorType{};
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    out.push_back(screen);
    if (gcb.DisposalMode == DISPOSE_BACKGROUND || gcb.DisposalMode == DISPOSE_PREVIOUS)
      for (int y = d.Top; y < std::min(H, d.Top + d.Height); ++y)
        for (int x = d.Left; x < std::min(W, d.Left + d.Width); ++x) {
          const size_t at = (size_t(y) * size_t(W) + size_t(x)) * 4;
          if (gcb.DisposalMode == DISPOSE_BACKGROUND)
            std::memset(&screen.pixels[at], 0, 4);
          else
            std::memcpy(&screen.pixels[at], &before.pixels[at], 4);
        }
  }
  return out;
}

// Alpha 0 is transparent (colour dropped), anything else opaque.
RgbaImage shown(const RgbaImage& frame) {
  RgbaImage out = frame;
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    if (out.pixels[i + 3] == 0)
      std::memset(&out.pixels[i], 0, 4);
    else
      out.pixels[i + 3] = 255;
  }
  return out;
}

// What a sequence of frames looks like.
struct Sequence {
  const char* name;
  int width, height, frames;
  int colours;       // opaque colours drawn from
  bool holes;        // transparent rectangles punched into frames
  bool shrinking;    // the opaque area shrinks frame by frame
  bool softAlpha;    // alpha values 1 to 254 besides 0 and 255
  bool stillFrames;  // some frames repeat the one before
};

std::vector<FrameIn> makeFrames(const Sequence& s, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> palette(size_t(s.colours));
  for (uint32_t& c : palette) c = random() & 0xFFFFFF;
  auto pick = [&] { return palette[random() % palette.size()]; };
  auto put = [&](RgbaImage& image, int x, int y, uint32_t rgb, uint8_t alpha) {
    uint8_t* p = &image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
    p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb), p[3] = alpha;
  };
  std::vector<FrameIn> frames;
  RgbaImage current{s.width, s.height, std::vector<uint8_t>(size_t(s.width) * s.height * 4)};
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) put(current, x, y, pick(), 255);
  for (int k = 0; k < s.frames; ++k) {
    if (k > 0 && !(s.stillFrames && k % 3 == 0)) {
      // A few rectangles of new colour, each pixel its own.
      for (int n = 0; n < 3; ++n) {
        const int w = 1 + int(random() % unsigned(s.width)),
                  h = 1 + int(random() % unsigned(s.height));
        const int x0 = int(random() % unsigned(s.width - w + 1)),
                  y0 = int(random() % unsigned(s.height - h + 1));
        for (int y = y0; y < y0 + h; ++y)
          for (int x = x0; x < x0 + w; ++x) put(current, x, y, pick(), 255);
      }
      if (s.holes) {
        const int w = 1 + int(random() % unsigned(s.width)),
                  h = 1 + int(random() % unsigned(s.height));
        const int x0 = int(random() % unsigned(s.width - w + 1)),
                  y0 = int(random() % unsigned(s.height - h + 1));
        for (int y = y0; y < y0 + h; ++y)
          for (int x = x0; x < x0 + w; ++x) put(current, x, y, pick(), 0);
      }
    }
    RgbaImage frame = current;
    if (s.shrinking) {
      const int margin = k * std::min(s.width, s.height) / (2 * s.frames + 1);
      for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
          if (x < margin || y < margin || x >= s.width - margin || y >= s.height - margin)
            put(frame, x, y, 0x123456, 0);
    }
    if (s.softAlpha)
      for (size_t i = 3; i < frame.pixels.size(); i += 4)
        if (frame.pixels[i] == 255) frame.pixels[i] = uint8_t(1 + random() % 255);
    FrameIn in;
    in.image = std::move(frame);
    in.delay = int(random() % 300);
    frames.push_back(std::move(in));
  }
  return frames;
}

int distinctOpaque(const RgbaImage& image) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i < image.pixels.size(); i += 4)
    if (image.pixels[i + 3] != 0)
      colours.insert(uint32_t(image.pixels[i]) << 16 | image.pixels[i + 1] << 8 |
                     image.pixels[i + 2]);
  return int(colours.size());
}

// Both compositors give back `frames`: exactly when `exact`, else with
// alpha exact and every colour within `tolerance` per channel.
void expectReadBack(const std::filesystem::path& path, const std::vector<FrameIn>& frames,
                    bool exact, int tolerance = 0) {
  std::vector<RgbaImage> ours;
  for (const pellgif::Frame& frame : pellgif::FrameReader(path)) ours.push_back(frame.image);
  const std::vector<RgbaImage> theirs = giflibFrames(path);
  ASSERT_EQ(ours.size(), frames.size());
  ASSERT_EQ(theirs.size(), frames.size());
  const pellgif::FileInfo info = pellgif::describe(path);
  for (size_t k = 0; k < frames.size(); ++k) {
    const RgbaImage want = shown(frames[k].image);
    EXPECT_EQ(info.pages[k].delay, pellgif::roundDelay(frames[k].delay)) << "frame " << k + 1;
    for (const RgbaImage* got : {&std::as_const(ours[k]), &theirs[k]}) {
      ASSERT_EQ(got->pixels.size(), want.pixels.size());
      if (exact) {
        EXPECT_TRUE(got->pixels == want.pixels) << "frame " << k + 1;
        continue;
      }
      int worst = 0;
      bool alphaSame = true;
      for (size_t i = 0; i < want.pixels.size(); i += 4) {
        alphaSame = alphaSame && got->pixels[i + 3] == want.pixels[i + 3];
        if (want.pixels[i + 3] == 0) continue;
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(int(got->pixels[i + c]) - int(want.pixels[i + c])));
      }
      EXPECT_TRUE(alphaSame) << "frame " << k + 1;
      EXPECT_LE(worst, tolerance) << "frame " << k + 1;
    }
  }
}

TEST(Pipeline, RandomSequencesReadBackAsGiven) {
  const Sequence cases[] = {
      // name, w, h, frames, colours, holes, shrinking, softAlpha, still
      {"opaque", 23, 17, 8, 40, false, false, false, true},
      {"holes", 31, 12, 10, 60, true, false, false, false},
      {"shrinking", 20, 20, 7, 30, false, true, false, false},
      {"holes and shrinking", 19, 25, 9, 100, true, true, false, true},
      {"soft alpha counts as opaque", 16, 16, 6, 20, true, false, true, false},
      {"a palette of 256 opaque colours", 40, 40, 5, 256, false, false, false, false},
      {"255 colours and holes", 40, 40, 6, 255, true, false, false, false},
      {"one pixel", 1, 1, 5, 3, true, false, false, true},
  };
  for (const Sequence& s : cases)
    for (bool whole : {false, true})
      for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(std::string(s.name) + (whole ? ", whole frames" : "") + ", seed " +
                     std::to_string(seed));
        const std::vector<FrameIn> frames = makeFrames(s, seed);
        pellgif::test::TempFile file;
        pellgif::AnimationOptions options;
        options.wholeFrames = whole;
        options.loop = 0;
        pellgif::writeFrames(file.path(), frames, options);
        expectReadBack(file.path(), frames, true);
      }
}

TEST(Pipeline, ManyColoursKeepAlphaAndComeClose) {
  // A smooth gradient of thousands of colours, with holes: quantised.
  std::vector<FrameIn> frames;
  for (int k = 0; k < 4; ++k) {
    FrameIn f;
    f.image = {64, 48, std::vector<uint8_t>(64 * 48 * 4)};
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        uint8_t* p = &f.image.pixels[(size_t(y) * 64 + size_t(x)) * 4];
        p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t(k * 60 + (x + y) % 7);
        p[3] = (x / 8 + y / 8 + k) % 4 == 0 ? 0 : 255;
      }
    f.delay = 40;
    frames.push_back(std::move(f));
  }
  ASSERT_GT(distinctOpaque(frames[0].image), 256);
  pellgif::test::TempFile file;
  pellgif::AnimationWriter writer(file.path());
  for (const FrameIn& f : frames) writer.add(f);
  writer.finish();
  EXPECT_FALSE(writer.quantisedFrames().empty());
  expectReadBack(file.path(), frames, false, 24);
}

// The area where `frame` differs from `before`, grown by `margin` (and
// clipped to the screen).
pellgif::ScreenArea changedArea(const RgbaImage& before, const RgbaImage& frame, int margin) {
  int x0 = frame.width, y0 = frame.height, x1 = 0, y1 = 0;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) {
      const size_t at = (size_t(y) * size_t(frame.width) + size_t(x)) * 4;
      if (std::memcmp(&before.pixels[at], &frame.pixels[at], 4) == 0) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1),
      y1 = std::max(y1, y + 1);
    }
  if (x1 <= x0) return {0, 0, 0, 0};
  x0 = std::max(x0 - margin, 0), y0 = std::max(y0 - margin, 0);
  x1 = std::min(x1 + margin, frame.width), y1 = std::min(y1 + margin, frame.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

TEST(Pipeline, FramesThatSayWhereTheyChangedWriteTheSameFile) {
  // A frame may tell the writer where it differs from the frame before;
  // the writer then looks only there (and where the last page cleared or
  // quantised the screen), and must plan the very pages it plans when it
  // compares whole screens: holes, disposal 2, quantised pages, still
  // frames.
  const Sequence cases[] = {
      {"opaque", 23, 17, 8, 40, false, false, false, true},
      {"holes", 31, 12, 10, 60, true, false, false, false},
      {"shrinking", 20, 20, 7, 30, false, true, false, false},
      {"holes and shrinking", 19, 25, 9, 100, true, true, false, true},
      {"quantised: 2000 colours and holes", 40, 40, 6, 2000, true, false, false, true},
  };
  for (const Sequence& s : cases)
    for (int margin : {0, 3})
      for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(std::string(s.name) + ", margin " + std::to_string(margin) + ", seed " +
                     std::to_string(seed));
        const std::vector<FrameIn> frames = makeFrames(s, seed);
        std::vector<FrameIn> hinted = frames;
        for (size_t k = 1; k < hinted.size(); ++k)
          hinted[k].changed = changedArea(frames[k - 1].image, frames[k].image, margin);
        hinted[0].changed = pellgif::ScreenArea{0, 0, 1, 1};  // ignored for a first frame
        pellgif::test::TempFile plain, told;
        pellgif::writeFrames(plain.path(), frames);
        pellgif::writeFrames(told.path(), hinted);
        EXPECT_EQ(pellgif::test::readFileBytes(told.path()),
                  pellgif::test::readFileBytes(plain.path()));
      }
}

TEST(Pipeline, RefusesWhatCannotBeWritten) {
  pellgif::test::TempFile file;
  FrameIn frame;
  frame.image = {4, 4, std::vector<uint8_t>(4 * 4 * 4, 255)};
  struct Case {
    const char* name;
    std::function<int32_t(pellgif::AnimationWriter&)> run;
    int32_t status;
  } cases[] = {
      {"a negative delay",
       [&](pellgif::AnimationWriter& w) {
         FrameIn f = frame;
         f.delay = -10;
         return w.tryAdd(f);
       },
       GIF_E_FORMAT},
      {"pixels missing",
       [&](pellgif::AnimationWriter& w) {
         FrameIn f = frame;
         f.image.pixels.resize(10);
         return w.tryAdd(f);
       },
       GIF_E_FORMAT},
      {"a frame of another size",
       [&](pellgif::AnimationWriter& w) {
         FrameIn f = frame;
         EXPECT_EQ(w.tryAdd(f), GIF_OK);
         f.image = {5, 4, std::vector<uint8_t>(5 * 4 * 4, 255)};
         return w.tryAdd(f);
       },
       GIF_E_FORMAT},
      {"no frames", [&](pellgif::AnimationWriter& w) { return w.tryFinish(); }, GIF_E_FORMAT},
      {"a frame after the last",
       [&](pellgif::AnimationWriter& w) {
         EXPECT_EQ(w.tryAdd(frame), GIF_OK);
         EXPECT_EQ(w.tryFinish(), GIF_OK);
         return w.tryAdd(frame);
       },
       GIF_E_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellgif::AnimationWriter writer;
    ASSERT_EQ(writer.tryOpen(file.path()), GIF_OK);
    EXPECT_EQ(c.run(writer), c.status);
  }
  pellgif::AnimationWriter writer;
  pellgif::AnimationOptions options;
  options.maxColors = 1;
  EXPECT_EQ(writer.tryOpen(file.path(), options), GIF_E_BPP);
  EXPECT_THROW(pellgif::roundDelay(-1), pellgif::Error);
}

TEST(Pipeline, DelaysRoundToTheNearestStep) {
  const struct {
    int64_t in;
    int out;
  } cases[] = {{0, 0}, {4, 0}, {5, 10}, {14, 10}, {15, 20}, {655350, 655350}, {700000, 655350}};
  for (const auto& c : cases) EXPECT_EQ(pellgif::roundDelay(c.in), c.out) << c.in;
}

// Stored pages and comments go through a GIF source and back unchanged:
// the frames, delays, comments in effect and loop count of the file.
TEST(Pipeline, GifSourceToWriterKeepsFramesAndComments) {
  const Sequence s{"holes", 18, 14, 6, 50, true, false, false, true};
  std::vector<FrameIn> frames = makeFrames(s, 7);
  frames[0].comment = "first";
  frames[1].comment = "first";
  frames[3].comment = "fourth";
  frames[4].comment = "fourth";
  frames[5].comment = "fourth";
  pellgif::test::TempFile first, second({}, "u.gif");
  pellgif::AnimationOptions options;
  options.loop = 3;
  pellgif::writeFrames(first.path(), frames, options);

  pellgif::GifFrameSource source;
  ASSERT_EQ(source.tryOpen(first.path()), GIF_OK);
  pellgif::AnimationOptions again;
  again.loop = uint16_t(*source.file().loopCount);
  again.wholeFrames = true;
  pellgif::AnimationWriter writer(second.path(), again);
  FrameIn frame;
  while (source.tryNext(frame) == GIF_OK) writer.add(frame);
  writer.finish();
  EXPECT_EQ(writer.pagesWritten(), 6);
  expectReadBack(second.path(), frames, true);
  const pellgif::FileInfo info = pellgif::describe(second.path());
  EXPECT_EQ(info.loopCount, 3);
  // Frame 3 has no comment of its own: the one before stays in effect.
  const char* comments[] = {"first", "first", "first", "fourth", "fourth", "fourth"};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(info.pages[k].comment, comments[k]) << k;
  for (const pellgif::PageInfo& page : info.pages) {
    EXPECT_EQ(page.width, 18);
    EXPECT_EQ(page.height, 14);
  }
}

}  // namespace

namespace {

FrameIn solidFrame(int width, int height, std::initializer_list<uint32_t> columns) {
  // Each column of the frame in the next colour of `columns`, round.
  FrameIn f;
  f.image = {width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  std::vector<uint32_t> colours(columns);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &f.image.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
      const uint32_t c = colours[size_t(x) % colours.size()];
      p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
    }
  return f;
}

// A frame's page as stored lends the written page its table, when the
// table holds the colours drawn; a quantiser given in the options stands
// in for indexRgba, and one that gives a wrong page is not trusted.
TEST(Pipeline, StoredTablesAndQuantiserHooks) {
  pellgif::test::TempFile file;
  std::vector<FrameIn> frames = {solidFrame(6, 4, {0xFF0000, 0x00FF00}),
                                 solidFrame(6, 4, {0x0000FF, 0xFFFF00})};
  pellgif::Page stored;
  stored.palette = {{255, 255, 0}, {9, 9, 9}, {0, 0, 255}};
  stored.transparentIndex = 1;
  frames[1].page = stored;
  pellgif::writeFrames(file.path(), frames);
  expectReadBack(file.path(), frames, true);
  const pellgif::Page second = pellgif::readPage(file.path(), 2);
  ASSERT_GE(second.palette.size(), 3u);
  EXPECT_EQ(second.palette[0], (pellgif::Rgb{255, 255, 0}));
  EXPECT_EQ(second.palette[2], (pellgif::Rgb{0, 0, 255}));

  // 300 colours in one frame: quantised by the hook, or by indexRgba when
  // the hook's page is not one of the frame.
  FrameIn many;
  many.image = {30, 10, std::vector<uint8_t>(300 * 4)};
  for (size_t i = 0; i < 300; ++i) {
    many.image.pixels[i * 4] = uint8_t(i), many.image.pixels[i * 4 + 1] = uint8_t(i / 256 * 90);
    many.image.pixels[i * 4 + 3] = i % 10 == 0 ? 0 : 255;
  }
  for (bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "a wrong quantiser" : "a quantiser");
    int calls = 0;
    pellgif::AnimationOptions options;
    options.quantize = [&](const RgbaImage& pixels, int maxColors) {
      ++calls;
      pellgif::Page page = pellgif::indexRgba(pixels, maxColors);
      if (wrong) page.transparentIndex.reset();
      return page;
    };
    pellgif::AnimationWriter writer(file.path(), options);
    pellgif::FrameSink sink = pellgif::sinkOf(writer);
    ASSERT_EQ(sink.add(many), GIF_OK);
    ASSERT_EQ(sink.finish(), GIF_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(writer.quantisedFrames(), std::vector<int>{1});
    expectReadBack(file.path(), {many}, false, 8);
  }
}

}  // namespace

namespace {

// Real files: every corpus file the library reads whole, its frames through
// the writer, read back by giflib and by FrameReader as the same frames
// (alpha exact always; colours exact where a frame has at most 256).
TEST(Pipeline, CorpusFramesReadBackThroughTheWriter) {
  const std::vector<std::filesystem::path> files = pellgif::test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int written = 0;
  for (const std::filesystem::path& path : files) {
    pellgif::GifFrameSource source;
    pellgif::FrameSourceOptions options;
    options.read.maxPixels = 1 << 20;
    if (source.tryOpen(path, options) != GIF_OK) continue;
    const pellgif::FileInfo& file = source.file();
    if (file.screenWidth < 1 || file.screenHeight < 1 || file.screenWidth > 65535 ||
        uint64_t(file.screenWidth) * uint64_t(file.screenHeight) * uint64_t(source.frameCount()) >
            (uint64_t(1) << 22))
      continue;
    std::vector<FrameIn> frames;
    FrameIn frame;
    int32_t status = GIF_OK;
    while ((status = source.tryNext(frame)) == GIF_OK) frames.push_back(frame);
    if (status != GIF_E_NOPAGE || frames.empty()) continue;
    SCOPED_TRACE(path.string());
    bool exact = true;
    for (const FrameIn& f : frames) exact = exact && distinctOpaque(f.image) <= 255;
    pellgif::test::TempFile out;
    pellgif::AnimationOptions writeOptions;
    writeOptions.wholeFrames = written % 2 == 1;
    ASSERT_NO_THROW(pellgif::writeFrames(out.path(), frames, writeOptions));
    expectReadBack(out.path(), frames, exact, 64);
    ++written;
  }
  EXPECT_GT(written, 50);
}

}  // namespace
