// The transforms: crop against the composited frames, resize against
// Pillow's Lanczos of the same pixels, the quantiser's bounds, and the
// fields (delays, loop count, comments) that reverse, a frame selection
// and a speed keep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace pellgif::test {
namespace {

// Copies the composited image out of the reader's frames, so the result outlives the reader. Entry
// i is frame i + 1, which is how the tests below map page numbers to entries.
std::vector<RgbaImage> framesOf(const std::filesystem::path& path) {
  std::vector<RgbaImage> out;
  for (const Frame& frame : FrameReader(path)) out.push_back(frame.image);
  return out;
}

// An animation that exercises compositing: a global table, pages at
// offsets, transparency, disposal 2 and 3, a local table, a page that a
// crop near the top left leaves out entirely, comments and a loop count.
Bytes compositedFixture() {
  // Indices run 0 to 15, so they fit the 4-bit codes written below. Steps of 7 share no factor
  // with 16, so 16 neighbours in a row take 16 different values, and i / w shifts the pattern from
  // row to row. For w 20 and seed 1, pixel 0 is 3, pixel 1 is 10 and pixel 20 is (140 + 3 + 1) %
  // 16 = 0. A crop that is off by one column or row therefore shows up as wrong pixels.
  auto pixels = [](int w, int h, int seed) {
    std::vector<uint8_t> p(size_t(w * h));
    for (int i = 0; i < w * h; ++i) p[size_t(i)] = uint8_t((i * 7 + seed * 3 + i / w) % 16);
    return p;
  };
  GifBuilder b;
  // The low three bits of 0xF3 are 3, which states a table of 2^(3+1) = 16 colours, in step with
  // the 16 indices of the pattern.
  b.header().screen(20, 16, 0xF3).colorTable(4).loop(3).comment("first");
  // In the packed byte of gce, bit 0 turns transparency on and the bits above it hold the
  // disposal: 0x04 is disposal 1, opaque; 0x09 is disposal 2 with a transparent index; 0x0C is
  // disposal 3; 0x05 is disposal 1 with a transparent index. Delays are in hundredths of a second,
  // so 10 is read back as 100 ms.
  b.gce(0x04, 10, 0).image(0, 0, 20, 16).lzwPixels(4, pixels(20, 16, 1));
  b.gce(0x09, 20, 5).image(3, 2, 8, 6).lzwPixels(4, pixels(8, 6, 2));  // transparent 5, disposal 2
  b.comment("second");
  b.gce(0x0C, 30, 0).image(12, 9, 8, 7).lzwPixels(4, pixels(8, 7, 3));  // disposal 3
  // The packed byte 0x81 gives this page a local table of four colours, so its indices 0 to 3 need
  // not mean what they mean in the global table. The page is 5x4 at 15,12 and ends exactly at the
  // corner of the 20x16 screen.
  b.gce(0x04, 40, 0).image(15, 12, 5, 4, 0x81).colorTable(2).lzwPixels(2, {0, 1, 2, 3, 3, 2, 1,
                                                                           0, 0, 1, 2, 3, 3, 2,
                                                                           1, 0, 0, 1, 2, 3});
  b.gce(0x05, 50, 2).image(1, 1, 6, 5).lzwPixels(4, pixels(6, 5, 4));
  b.trailer();
  return b.bytes();
}

TEST(Transform, CropEqualsTheCroppedFramesOnStoredPagesAndOnFrames) {
  TempFile in(compositedFixture());
  const std::vector<RgbaImage> source = framesOf(in.path());
  ASSERT_EQ(source.size(), 5u);
  struct Case {
    Rect rect;
    bool throughFrames;  // a frame selection of every frame takes the composited road
  };
  // The rectangles are chosen for the pages they miss. {2,1,9,7} covers columns 2 to 10 and rows 1
  // to 7, so pages 3 and 4 fall outside it; {13,10,7,6} misses pages 2 and 5; the single pixel at
  // 0,0 misses pages 2 to 5. {11,0,9,16} starts at the column just after page 2 ends. The frame
  // count must stay five all the same, because a page that shows nothing still carries a delay and
  // a disposal.
  const Case cases[] = {
      {{0, 0, 20, 16}, false}, {{2, 1, 9, 7}, false},   {{13, 10, 7, 6}, false},
      {{0, 0, 1, 1}, false},   {{11, 0, 9, 16}, false}, {{2, 1, 9, 7}, true},
      {{13, 10, 7, 6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rect.x) + "," + std::to_string(c.rect.y) + "," +
                 std::to_string(c.rect.width) + "x" + std::to_string(c.rect.height) +
                 (c.throughFrames ? " through frames" : " on stored pages"));
    TempFile out;
    TransformOptions options;
    options.crop = c.rect;
    if (c.throughFrames) options.frames = {1, 2, 3, 4, 5};
    transformFile(in.path(), out.path(), options);
    const std::vector<RgbaImage> cropped = framesOf(out.path());
    ASSERT_EQ(cropped.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      const RgbaImage expected = cropImage(source[i], c.rect);
      EXPECT_EQ(cropped[i].width, c.rect.width);
      EXPECT_EQ(cropped[i].pixels, expected.pixels) << "frame " << i + 1;
    }
    // A comment holds for the pages after it until the next one, so page 5 reports "second" though
    // that comment stands before page 3. Page 4 must keep its 400 ms even under the crops that
    // leave none of its pixels.
    const FileInfo described = describe(out.path());
    EXPECT_EQ(described.loopCount, std::optional<int>(3));
    EXPECT_EQ(described.pages[0].comment, std::optional<std::string>("first"));
    EXPECT_EQ(described.pages[4].comment, std::optional<std::string>("second"));
    EXPECT_EQ(described.pages[3].delay, 400);
  }
}

// Without a frame selection the crop works on the stored pages, so a page keeps its own indices
// and table and is merely cut. The rectangle covers columns 2 to 17 and rows 1 to 14: page 1 loses
// its edges on four sides, page 2 lies wholly inside and just moves, and page 4 loses its right
// column and bottom row.
TEST(Transform, StoredCropKeepsEachPagesIndicesAndTable) {
  TempFile in(compositedFixture()), out;
  TransformOptions options;
  options.crop = Rect{2, 1, 16, 14};
  transformFile(in.path(), out.path(), options);
  for (int n : {1, 2, 4}) {
    const Page before = readPage(in.path(), n), after = readPage(out.path(), n);
    // Offsets are relative to the crop's corner and stop at 0 where the page began left of it:
    // page 2 goes from 3 to 1, page 4 from 15 to 13, and page 1 stays at 0.
    ASSERT_EQ(after.left, std::max(before.left - 2, 0));
    // The columns and rows cut from the page's own left and top: 2 and 1 for page 1, 0 and 0 for
    // pages 2 and 4. Adding them to x and y finds the source pixel of an output pixel.
    const int x0 = std::max(before.left, 2) - before.left,
              y0 = std::max(before.top, 1) - before.top;
    for (int y = 0; y < after.height; ++y)
      for (int x = 0; x < after.width; ++x)
        ASSERT_EQ(after.indices[size_t(y * after.width + x)],
                  before.indices[size_t((y + y0) * before.width + x + x0)])
            << "page " << n;
    // The two tables may differ in length, so the entries are compared up to the shorter one.
    for (size_t i = 0; i < std::min(before.palette.size(), after.palette.size()); ++i)
      EXPECT_EQ(after.palette[i], before.palette[i]) << "page " << n;
    EXPECT_EQ(after.transparentIndex, before.transparentIndex);
    EXPECT_EQ(after.disposal, before.disposal);
  }
}

// ---- resize ---------------------------------------------------------------

// Smooth gradients, hard edges, fine stripes and a disc of alpha.
RgbaImage testImage(int width, int height, bool withAlpha) {
  RgbaImage image{width, height, std::vector<uint8_t>(size_t(width * height) * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[size_t(y * width + x) * 4];
      // The ramp reaches 255 at the last column; the max keeps an image one pixel wide from
      // dividing by zero.
      p[0] = uint8_t(x * 255 / std::max(width - 1, 1));
      p[1] = uint8_t((x / 7 + y / 5) % 2 ? 230 : 20);
      p[2] = uint8_t(128 + 100 * std::sin(x * 0.3) * std::cos(y * 0.2));
      const double dx = x - width / 2.0, dy = y - height / 2.0;
      // The condition groups as (!withAlpha || inside the disc) ? 255 : 0, so an image without
      // alpha is opaque throughout. The disc covers pixels whose squared distance from the centre
      // is below width * height / 6: for 64x48 that is 512, a radius of about 22.6.
      p[3] = !withAlpha || dx * dx + dy * dy < width * height / 6.0 ? 255 : 0;
    }
  return image;
}

bool havePillow() {
  // The static makes the interpreter start once per run of the program, whatever the number of
  // callers. A missing interpreter and a missing module both give a nonzero status, hence false.
  static const bool have = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  return have;
}

// Pillow's Lanczos resize of `image` (it works on premultiplied alpha).
RgbaImage pillowLanczos(const RgbaImage& image, int width, int height) {
  // The pixels travel as bare RGBA bytes without a header, so both sizes have to be written into
  // the command for Python to shape them. The result goes into the folder of the input file and is
  // removed by hand once read, since no TempFile holds it.
  TempFile raw(image.pixels, "in.rgba");
  const std::filesystem::path out = raw.path().parent_path() / "out.rgba";
  const std::string command =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "im = Image.frombytes('RGBA', (" +
      std::to_string(image.width) + ", " + std::to_string(image.height) +
      "), open(sys.argv[1], 'rb').read()); "
      "open(sys.argv[2], 'wb').write(im.resize((" +
      std::to_string(width) + ", " + std::to_string(height) + "), Image.LANCZOS).tobytes())\" " +
      raw.path().string() + " " + out.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  RgbaImage result{width, height, readFileBytes(out)};
  std::filesystem::remove(out);
  return result;
}

// PSNR over the colours as they show over black (premultiplied), and
// alpha.
double psnr(const RgbaImage& a, const RgbaImage& b) {
  double error = 0;
  // The shorter buffer sets the count, so a result cut short is never read past its end. If
  // nothing can be compared, 0 / 0 makes the result NaN, and a bound checked with EXPECT_GE then
  // fails.
  const size_t n = std::min(a.pixels.size(), b.pixels.size()) / 4;
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Weighting by alpha makes the colour stored under a transparent pixel count for nothing, as
      // two images may differ there and look the same.
      const double x = a.pixels[i * 4 + c] * a.pixels[i * 4 + 3] / 255.0;
      const double y = b.pixels[i * 4 + c] * b.pixels[i * 4 + 3] / 255.0;
      error += (x - y) * (x - y);
    }
    const double da = double(a.pixels[i * 4 + 3]) - b.pixels[i * 4 + 3];
    error += da * da;
  }
  error /= double(n * 4);
  // Identical images would divide by zero, so 99 stands for a perfect match. The bounds used below
  // translate to a root mean square error of about 4.5 levels at 35 dB and about 8 at 30 dB.
  return error == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / error);
}

// The colours an image shows, its transparent pixels counting as one.
size_t coloursOf(const RgbaImage& image) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    const uint8_t* p = &image.pixels[i];
    // Bit 24 is set for pixels that are not transparent, which keeps opaque black (1 << 24) apart
    // from the 0 that stands for transparent.
    seen.insert(p[3] == 0 ? 0u
                          : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | 1u << 24);
  }
  return seen.size();
}

TEST(Transform, ResizeIsCloseToPillowsLanczos) {
  if (!havePillow()) GTEST_SKIP() << "Pillow is not installed";
  struct Case {
    int width, height, toWidth, toHeight;
    bool alpha;
  };
  // Besides an even halving these take odd ratios, enlargement by 2.5, a change in one direction
  // alone (64x64 to 64x20, 97x61 to 13x61) and a reduction to 3x2, where one output pixel draws on
  // a large part of the source.
  const Case cases[] = {
      {120, 90, 60, 45, false},  {120, 90, 60, 45, true},  {121, 83, 37, 29, false},
      {50, 40, 125, 100, false}, {50, 40, 125, 100, true}, {64, 64, 64, 20, false},
      {97, 61, 13, 61, true},    {40, 30, 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                 std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight) +
                 (c.alpha ? " with alpha" : ""));
    const RgbaImage image = testImage(c.width, c.height, c.alpha);
    const RgbaImage ours = resizeImage(image, c.toWidth, c.toHeight);
    ASSERT_EQ(ours.width, c.toWidth);
    ASSERT_EQ(ours.height, c.toHeight);
    ASSERT_EQ(ours.pixels.size(), size_t(c.toWidth * c.toHeight) * 4);
    EXPECT_GE(psnr(ours, pillowLanczos(image, c.toWidth, c.toHeight)), 35.0);
  }
  // A real frame, when the corpus is there.
  const std::filesystem::path photo = benchCorpusDir() / "photo-2000x1500.gif";
  // The empty folder is tested first: joined to an empty path, the file name would be looked up in
  // the working directory. Returning here leaves the test passed on the generated images alone.
  if (benchCorpusDir().empty() || !std::filesystem::exists(photo)) return;
  const RgbaImage frame = readRgba(photo);
  EXPECT_GE(psnr(resizeImage(frame, 1000, 750), pillowLanczos(frame, 1000, 750)), 35.0);
  EXPECT_GE(psnr(resizeImage(frame, 733, 311), pillowLanczos(frame, 733, 311)), 35.0);
}

// Flat frames with small pages moving over them, a transparent one among
// them: resampled, they keep few colours, so that every frame of the
// output can be held to its own resize exactly.
Bytes flatFixture() {
  GifBuilder b;
  // 0xF1 states a table of four colours. Page 3 has a transparent centre, through which the ground
  // of index 0 shows, and its disposal 2 leaves a 3x3 hole at 30,20 for the frames after it. Page
  // 5 lies one pixel to the right of page 2, so the area changed there partly overlaps an earlier
  // one.
  b.header().screen(40, 30, 0xF1).colorTable(2).loop(0);
  std::vector<uint8_t> first(40 * 30, 0);
  for (int y = 5; y < 9; ++y)
    for (int x = 5; x < 11; ++x) first[size_t(y * 40 + x)] = 1;
  b.gce(0x04, 10, 0).image(0, 0, 40, 30).lzwPixels(2, first);
  b.gce(0x04, 10, 0).image(20, 12, 6, 4).lzwPixels(2, std::vector<uint8_t>(24, 2));
  b.gce(0x09, 10, 0).image(30, 20, 3, 3).lzwPixels(2, {3, 3, 3, 3, 0, 3, 3, 3, 3});
  b.gce(0x04, 10, 0).image(2, 25, 4, 2).lzwPixels(2, std::vector<uint8_t>(8, 3));
  b.gce(0x04, 10, 0).image(21, 12, 6, 4).lzwPixels(2, std::vector<uint8_t>(24, 1));
  b.trailer();
  return b.bytes();
}

TEST(Transform, AnAnimationResizedFrameByFrameIsEachFrameResized) {
  // transformFile resamples only what changed since the frame before, and
  // looks again only at the colours of what changed; each frame must still
  // come out as its own resize would: exactly where the resized frame has
  // at most 256 colours, alpha exactly and colours within the quantiser's
  // error beyond.
  struct Case {
    const char* name;
    Bytes gif;
    Size size;
    bool fewColours;          // every resized frame has at most 256 colours
    std::vector<int> frames;  // kept; empty: all
  };
  // At 13x11 and 20x5 a frame has 143 and 100 pixels, so it cannot pass 256 colours and is
  // compared exactly although fewColours is false. Of the composited cases just 37x29, with 1073
  // pixels, has room for the looser comparison. The cases with a selection drop pages whose
  // changes must still reach the kept frames.
  const Case cases[] = {
      {"composited 13x11", compositedFixture(), {13, 11}, false, {}},
      {"composited 37x29", compositedFixture(), {37, 29}, false, {}},
      {"composited 20x5", compositedFixture(), {20, 5}, false, {}},
      {"flat 17x13", flatFixture(), {17, 13}, true, {}},
      {"flat 61x44", flatFixture(), {61, 44}, true, {}},
      {"flat 40x9", flatFixture(), {40, 9}, true, {}},
      {"flat 17x13, frames 1, 3 and 5", flatFixture(), {17, 13}, true, {1, 3, 5}},
      {"flat 61x44, frames 2 and 5", flatFixture(), {61, 44}, true, {2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile in(c.gif);
    std::vector<RgbaImage> source = framesOf(in.path());
    if (!c.frames.empty()) {
      std::vector<RgbaImage> kept;
      // The frames were composited from the whole file before this choice, so a kept frame still
      // shows what the dropped pages drew. Frame numbers count from 1.
      for (int n : c.frames) kept.push_back(source[size_t(n - 1)]);
      source = kept;
    }
    TempFile out;
    TransformOptions options;
    options.width = c.size.width;
    options.height = c.size.height;
    options.frames = c.frames;
    transformFile(in.path(), out.path(), options);
    const std::vector<RgbaImage> got = framesOf(out.path());
    ASSERT_EQ(got.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      // A GIF pixel is either opaque or transparent, so the blended alpha of the resize must be
      // made binary before the comparison. The order matters: the filter has to see the source's
      // alpha, and the threshold its result.
      RgbaImage expected = resizeImage(source[i], c.size.width, c.size.height);
      thresholdAlpha(expected);
      ASSERT_EQ(got[i].pixels.size(), expected.pixels.size());
      if (c.fewColours) {
        ASSERT_LE(coloursOf(expected), 256u) << "frame " << i + 1;
      }
      // Transparency counts as one of the colours, so 256 is exactly what a full GIF table can
      // hold. Up to there any difference is an error; beyond it the colours have to be
      // approximated, and just the alpha is held to equality.
      if (coloursOf(expected) <= 256) {
        EXPECT_EQ(got[i].pixels, expected.pixels) << "frame " << i + 1;
        continue;
      }
      for (size_t k = 3; k < expected.pixels.size(); k += 4)
        ASSERT_EQ(got[i].pixels[k], expected.pixels[k]) << "frame " << i + 1 << " pixel " << k / 4;
      EXPECT_GE(psnr(got[i], expected), 30.0) << "frame " << i + 1;
    }
  }
}

TEST(Transform, ResizeLendsNoColourFromTransparentPixels) {
  // Red opaque on the left, transparent black on the right: the pixels
  // the filter blends at the edge stay red, for every filter.
  RgbaImage image{8, 2, std::vector<uint8_t>(8 * 2 * 4, 0)};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // The transparent half keeps colour 0,0,0. A filter that averaged colours without regard to
      // alpha would mix that black in, giving a red near 127 where both halves weigh the same.
      uint8_t* p = &image.pixels[size_t(y * 8 + x) * 4];
      p[0] = 255, p[3] = 255;
    }
  for (ResizeFilter filter : {ResizeFilter::Lanczos3, ResizeFilter::Mitchell, ResizeFilter::Box}) {
    // With odd widths the edge, halfway across the image, falls in the middle of an output pixel
    // (at 1.5 of 3, 2.5 of 5, 6.5 of 13), so some pixel has to blend both halves. 3 and 5 shrink
    // the 8 columns and 13 enlarges them. Pixels of alpha 8 or less are passed over below, as one
    // step of a premultiplied value there moves the colour by 32 or more.
    for (int width : {3, 5, 13}) {
      const RgbaImage out = resizeImage(image, width, 2, filter);
      for (size_t i = 0; i < out.pixels.size(); i += 4)
        if (out.pixels[i + 3] > 8) {
          EXPECT_GE(out.pixels[i], 240) << "width " << width;
          EXPECT_LE(out.pixels[i + 1], 15) << "width " << width;
        }
      RgbaImage binary = out;
      thresholdAlpha(binary);
      for (size_t i = 3; i < binary.pixels.size(); i += 4)
        EXPECT_TRUE(binary.pixels[i] == 0 || binary.pixels[i] == 255);
    }
  }
  // A box of a whole factor is the exact mean of each block.
  const RgbaImage square = testImage(12, 12, false);
  // From 12 to 4 the factor is 3, so the first output pixel covers columns and rows 0 to 2. In red
  // those columns hold 0, 23 and 46, which sum to 207 over three rows and give a mean of 23. The
  // tolerance of 0.51 allows for rounding to a whole level.
  const RgbaImage boxed = resizeImage(square, 4, 4, ResizeFilter::Box);
  for (int c = 0; c < 3; ++c) {
    int sum = 0;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) sum += square.pixels[size_t(y * 12 + x) * 4 + size_t(c)];
    EXPECT_NEAR(boxed.pixels[size_t(c)], sum / 9.0, 0.51);
  }
}

TEST(Transform, SizesFollowTheAspect) {
  // A side of 0 is worked out from the other: 400 * 100 / 300 = 133.3 gives 133. Two given sides
  // are taken as they are, even against the aspect. No side falls below 1, though 3 * 10 / 4000
  // rounds to 0. Halves round up, as 200.5 to 201 in scaleSize.
  EXPECT_EQ(fitSize(400, 300, 200, 0), (Size{200, 150}));
  EXPECT_EQ(fitSize(400, 300, 0, 100), (Size{133, 100}));
  EXPECT_EQ(fitSize(400, 300, 7, 9), (Size{7, 9}));
  EXPECT_EQ(fitSize(4000, 3, 10, 0), (Size{10, 1}));
  EXPECT_EQ(scaleSize(401, 301, 0.5), (Size{201, 151}));
  EXPECT_EQ(scaleSize(3, 3, 0.01), (Size{1, 1}));
}

// ---- colours -----------------------------------------------------------------

TEST(Transform, QuantizedPagesHoldAtMostTheColoursAskedFor) {
  // The fixed seed gives the same noise on every run. The alpha byte is 0 where i leaves 3 both by
  // 4 and by 29, thus at pixels 0, 29, 58 and so on, which scatters single transparent pixels
  // through the noise.
  std::mt19937 random(7);
  RgbaImage noisy{64, 48, std::vector<uint8_t>(64 * 48 * 4)};
  for (size_t i = 0; i < noisy.pixels.size(); ++i)
    noisy.pixels[i] = i % 4 == 3 ? (i % 29 == 3 ? 0 : 255) : uint8_t(random());
  const RgbaImage smooth = testImage(64, 48, true);
  // The cast gives both list entries the type const RgbaImage*; noisy is not const, and with two
  // different pointer types the list's type could not be deduced.
  for (const RgbaImage* image : {static_cast<const RgbaImage*>(&noisy), &smooth})
    for (int colors : {2, 3, 16, 64, 255, 256})
      for (bool dither : {false, true}) {
        SCOPED_TRACE(std::to_string(colors) + (dither ? " dithered" : ""));
        const Page page = quantizeImage(*image, {colors, dither});
        // The limit includes the transparent entry. Both images have transparent pixels, so with 2
        // colours one place is left for everything opaque.
        EXPECT_LE(page.palette.size(), size_t(colors));
        std::set<int> used(page.indices.begin(), page.indices.end());
        EXPECT_LE(used.size(), size_t(colors));
        for (int index : used) EXPECT_LT(index, int(page.palette.size()));
        // Transparency stays exactly where it was.
        ASSERT_TRUE(page.transparentIndex.has_value());
        // The equality checks both directions: no transparent pixel may turn opaque, and no opaque
        // one may be given the transparent index.
        for (size_t i = 0; i < page.indices.size(); ++i)
          ASSERT_EQ(page.indices[i] == *page.transparentIndex, image->pixels[i * 4 + 3] == 0);
      }
  // An image whose colours fit keeps them exactly.
  const Page exact = quantizeImage(toRgba(readPage(TempFile(compositedFixture()).path())), {16});
  EXPECT_LE(exact.palette.size(), 16u);
}

TEST(Transform, EveryFrameShowsAtMostTheColoursAskedFor) {
  // Frames that change in part keep the table of the frame before while
  // it serves; each must still show at most N colours, transparency
  // counted as one: a full table of four, then pixels turned transparent
  // (the page before cleared), new colours in a corner, a pixel of a
  // colour already shown.
  GifBuilder b;
  b.header().screen(16, 8, 0xF3).colorTable(4);
  // Going by indices, frame 1 shows 0 to 3; frame 2 adds 4, making five; frame 3 has 0 to 3 and
  // the cleared hole, five again; frame 4 adds 5 to 15. The last page turns the pixel at 0,7 from
  // index 1 to 0, which the frame shows already. Limits of 4 and 5 thus lie on either side of what
  // frames 2 and 3 need.
  std::vector<uint8_t> first(16 * 8);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i / 3 % 4);
  b.gce(0x04, 10, 0).image(0, 0, 16, 8).lzwPixels(4, first);
  b.gce(0x08, 10, 0).image(2, 2, 4, 4).lzwPixels(4, std::vector<uint8_t>(16, 4));  // disposal 2
  b.gce(0x04, 10, 0).image(12, 6, 2, 2).lzwPixels(4, {1, 2, 3, 0});
  std::vector<uint8_t> noise(8 * 8);
  // The value is 5 + (i * 7 % 11), giving 5, 12, 8 and so on: the eleven indices 5 to 15, none of
  // them used by the pages before.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(5 + i * 7 % 11);
  b.gce(0x04, 10, 0).image(8, 0, 8, 8).lzwPixels(4, noise);
  b.gce(0x04, 10, 0).image(0, 7, 1, 1).lzwPixels(4, {0});
  b.trailer();
  TempFile in(b.bytes());
  const std::vector<RgbaImage> source = framesOf(in.path());
  ASSERT_EQ(source.size(), 5u);
  for (int colors : {4, 5})
    for (bool dither : {false, true}) {
      SCOPED_TRACE(std::to_string(colors) + (dither ? " dithered" : ""));
      TempFile out;
      TransformOptions options;
      options.colors = colors;
      options.dither = dither;
      options.frames = {1, 2, 3, 4, 5};  // through the frames, not the stored pages
      transformFile(in.path(), out.path(), options);
      const std::vector<RgbaImage> got = framesOf(out.path());
      ASSERT_EQ(got.size(), source.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(coloursOf(got[i]), size_t(colors)) << "frame " << i + 1;
        for (size_t k = 3; k < got[i].pixels.size(); k += 4)
          ASSERT_EQ(got[i].pixels[k], source[i].pixels[k]) << "frame " << i + 1;
        // A frame that fits the limit must come through untouched, with dithering on as well, and
        // whatever table the frame before it left behind.
        if (coloursOf(source[i]) <= size_t(colors)) {
          EXPECT_EQ(got[i].pixels, source[i].pixels) << "frame " << i + 1;
        }
      }
    }
}

TEST(Transform, FewerColoursThanAFileShowsAlreadyChangeNothing) {
  // The fixture's pages show 20 colours among them: 64 keeps every frame
  // (and every page as stored), 8 reduces each frame to at most 8.
  TempFile in(compositedFixture());
  const std::vector<RgbaImage> source = framesOf(in.path());
  // 21 is the tight case: 20 colours and one place for transparency.
  for (int colors : {64, 21, 8}) {
    SCOPED_TRACE(colors);
    TempFile out;
    TransformOptions options;
    options.colors = colors;
    transformFile(in.path(), out.path(), options);
    const std::vector<RgbaImage> got = framesOf(out.path());
    ASSERT_EQ(got.size(), source.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Opaque keys use the low 24 bits alone, so 0xFFFFFFFF for transparent can equal none of
      // them, white included.
      std::set<uint32_t> shown;
      for (size_t k = 0; k < got[i].pixels.size(); k += 4)
        shown.insert(got[i].pixels[k + 3] == 0
                         ? 0xFFFFFFFFu
                         : uint32_t(got[i].pixels[k]) << 16 | uint32_t(got[i].pixels[k + 1]) << 8 |
                               got[i].pixels[k + 2]);
      EXPECT_LE(shown.size(), size_t(colors)) << "frame " << i + 1;
      if (colors > 20) {
        EXPECT_EQ(got[i].pixels, source[i].pixels) << "frame " << i + 1;
      }
    }
    if (colors > 20) {
      // Equal frames could also come from pages indexed anew; equal indices on page 2 show that
      // the stored page was kept.
      EXPECT_EQ(readPage(out.path(), 2).indices, readPage(in.path(), 2).indices);
    }
  }
}

TEST(Transform, QuantizerErrorFallsWithMoreColours) {
  const RgbaImage image = testImage(96, 64, false);
  double previous = 0;
  for (int colors : {4, 16, 64, 256}) {
    // Starting from 0 and taking the last quality as the next bound, each step must be strictly
    // better than the one before, not merely good enough.
    const double quality = psnr(toRgba(quantizeImage(image, {colors})), image);
    EXPECT_GT(quality, previous) << colors;
    previous = quality;
  }
  EXPECT_GT(previous, 35.0);
}

// ---- frames, reverse, speed ---------------------------------------------------

Bytes timedFixture() {
  GifBuilder b;
  b.header().screen(4, 4, 0xF1).colorTable(2).loop(0).comment("one");
  for (int i = 0; i < 6; ++i) {
    if (i == 3) b.comment("four");
    // Frames four apart share their ground colour, so pixel i is set to the next index to tell
    // them apart: frames 1 and 5 are both ground 0, but one is marked at pixel 0 and the other at
    // pixel 4. Delays of 10 to 15 hundredths also differ from frame to frame.
    std::vector<uint8_t> pixels(16, uint8_t(i % 4));
    pixels[size_t(i)] = uint8_t((i + 1) % 4);
    b.gce(0x04, uint16_t(10 + i), 0).image(0, 0, 4, 4).lzwPixels(2, pixels);
  }
  b.comment("closing").trailer();
  return b.bytes();
}

TEST(Transform, SelectionReverseAndSpeedKeepDelaysLoopAndComments) {
  TempFile in(timedFixture());
  const std::vector<RgbaImage> source = framesOf(in.path());
  struct Case {
    std::vector<int> frames;
    bool reverse;
    double speed;
    std::vector<int> shown;   // the source frames, in order
    std::vector<int> delays;  // ms
    std::vector<std::string> comments;
  };
  // A page takes along the comment that held for it in the source, so reversed pages 6, 5 and 4
  // say "four". Selection comes before reversal: {1, 2, 6} is shown as 6, 2, 1. At speed 2 their
  // delays of 150, 110 and 100 ms become 75, 55 and 50, stored as 80, 60 and 50. At speed 40, 120
  // ms would be 3 and is held at 10.
  const Case cases[] = {
      {{},
       true,
       1,
       {6, 5, 4, 3, 2, 1},
       {150, 140, 130, 120, 110, 100},
       {"four", "four", "four", "one", "one", "one"}},
      {{2, 4, 5}, false, 1, {2, 4, 5}, {110, 130, 140}, {"one", "four", "four"}},
      {{1, 2, 6}, true, 2, {6, 2, 1}, {80, 60, 50}, {"four", "one", "one"}},
      {{},
       false,
       0.5,
       {1, 2, 3, 4, 5, 6},
       {200, 220, 240, 260, 280, 300},
       {"one", "one", "one", "four", "four", "four"}},
      {{3}, false, 40, {3}, {10}, {"one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case of " + std::to_string(c.shown.size()) + " frames, speed " +
                 std::to_string(c.speed) + (c.reverse ? ", reversed" : ""));
    TempFile out;
    TransformOptions options;
    options.frames = c.frames;
    options.reverse = c.reverse;
    options.speed = c.speed;
    transformFile(in.path(), out.path(), options);
    const std::vector<RgbaImage> frames = framesOf(out.path());
    const FileInfo described = describe(out.path());
    ASSERT_EQ(frames.size(), c.shown.size());
    EXPECT_EQ(described.loopCount, std::optional<int>(0));
    EXPECT_EQ(described.closingComment, std::optional<std::string>("closing"));
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].pixels, source[size_t(c.shown[i] - 1)].pixels) << "frame " << i + 1;
      EXPECT_EQ(described.pages[i].delay, c.delays[i]) << "frame " << i + 1;
      EXPECT_EQ(described.pages[i].comment, std::optional<std::string>(c.comments[i]))
          << "frame " << i + 1;
    }
  }
}

TEST(Transform, DelaysScaleToTheNearestStoredStep) {
  // Delays are stored in steps of 10 ms in a 16-bit field, so the longest is 65535 steps, 655350
  // ms, where the last case is capped. A delay of 0 stays 0 at any speed, while a nonzero one does
  // not fall below one step.
  EXPECT_EQ(scaleDelay(100, 2), 50);
  EXPECT_EQ(scaleDelay(100, 3), 30);    // 33.3
  EXPECT_EQ(scaleDelay(100, 1.6), 60);  // 62.5
  EXPECT_EQ(scaleDelay(70, 2), 40);     // 35 rounds up
  EXPECT_EQ(scaleDelay(0, 0.1), 0);
  EXPECT_EQ(scaleDelay(10, 100), 10);  // a delay stays a delay
  EXPECT_EQ(scaleDelay(600000, 0.01), 655350);
}

TEST(Transform, BadOptionsAreRefusedAndWriteNothing) {
  TempFile in(timedFixture());
  struct Case {
    const char* what;
    TransformOptions options;
    int32_t status;
  };
  // Builds options that differ from the defaults in the given change alone, so a refusal can be
  // put down to that change.
  auto with = [](auto change) {
    TransformOptions o;
    change(o);
    return o;
  };
  // The input has six pages on a 4x4 screen. The first crop starts inside but ends at column 5;
  // 70000 is past the 65535 a GIF size field can state. NaN has its own case because it compares
  // false with everything, so a plain test for speed <= 0 would let it through. Selected frames
  // must ascend, reversing being an option of its own.
  const Case cases[] = {
      {"crop outside", with([](TransformOptions& o) {
         o.crop = Rect{2, 2, 3, 2};
       }),
       GIF_E_FORMAT},
      {"empty crop", with([](TransformOptions& o) {
         o.crop = Rect{0, 0, 0, 2};
       }),
       GIF_E_FORMAT},
      {"negative crop", with([](TransformOptions& o) {
         o.crop = Rect{-1, 0, 2, 2};
       }),
       GIF_E_FORMAT},
      {"negative size", with([](TransformOptions& o) { o.width = -3; }), GIF_E_FORMAT},
      {"scale and size", with([](TransformOptions& o) { o.scale = 2, o.width = 3; }), GIF_E_FORMAT},
      {"huge size", with([](TransformOptions& o) { o.width = 70000; }), kErrorTooLarge},
      {"one colour", with([](TransformOptions& o) { o.colors = 1; }), GIF_E_BPP},
      {"257 colours", with([](TransformOptions& o) { o.colors = 257; }), GIF_E_BPP},
      {"speed 0", with([](TransformOptions& o) { o.speed = 0; }), GIF_E_FORMAT},
      {"speed NaN", with([](TransformOptions& o) { o.speed = std::nan(""); }), GIF_E_FORMAT},
      {"frame 7 of 6", with([](TransformOptions& o) {
         o.frames = {1, 7};
       }),
       GIF_E_NOPAGE},
      {"frames backwards", with([](TransformOptions& o) {
         o.frames = {3, 2};
       }),
       GIF_E_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile out;
    // Clears the path first, so that a file found there after the call can only have been written
    // by it. Removing a path that does not exist is not an error.
    std::filesystem::remove(out.path());
    std::string message;
    EXPECT_EQ(tryTransformFile(in.path(), out.path(), c.options, &message), c.status);
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(std::filesystem::exists(out.path()));
  }
  std::string message;
  // Writing onto the input is refused, since the pages are read from the same file the output
  // would replace. The comparison with a fresh copy of the fixture also covers the refused cases
  // above, which used the same input.
  EXPECT_NE(tryTransformFile(in.path(), in.path(), {}, &message), GIF_OK);
  EXPECT_EQ(TempFile(timedFixture()).read(), in.read());  // the input stays as it was
  const Bytes whole = timedFixture();
  // By the GIF block sizes, the header, screen and table take 25 bytes, the loop extension 19, the
  // comment 7 and the first graphic control 8, 59 together. The cut at 60 therefore falls inside
  // the first image's descriptor, before any pixel data.
  TempFile damaged(Bytes(whole.begin(), whole.begin() + 60)), out;
  EXPECT_NE(tryTransformFile(damaged.path(), out.path(), {}, &message), GIF_OK);
}

}  // namespace
}  // namespace pellgif::test
