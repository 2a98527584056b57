// Indexing frames: exact palettes up to the colour limit, the transparent
// slot, and the pool giving what one thread gives.
#include "quantize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellgif_tool {
namespace {

// Distinct colours for i below 512.
pellhost::Rgb colorNumber(int i) {
  // Red and blue repeat after 256 steps, so green tells the halves apart: 0 gives {0, 3, 0} and
  // 256 gives {0, 103, 0}.
  return {uint8_t(i), uint8_t(i / 256 * 100 + 3), uint8_t(i * 7)};
}

// A frame of `colors` distinct opaque colours in a row, then `transparent`
// pixels of alpha 0.
RgbaImage rowOfColors(int colors, int transparent) {
  // The image is one pixel high, so a pixel's x is also its place in `indices`, and colour i
  // stands at index i.
  RgbaImage image{colors + transparent, 1, {}};
  for (int i = 0; i < colors; ++i) {
    const pellhost::Rgb c = colorNumber(i);
    image.pixels.insert(image.pixels.end(), {c.red, c.green, c.blue, 255});
  }
  for (int i = 0; i < transparent; ++i) image.pixels.insert(image.pixels.end(), {9, 9, 9, 0});
  return image;
}

TEST(IndexFrames, ExactUpToTheLimit) {
  struct Case {
    const char* name;
    int colors;
    int transparent;
    bool exact;
  };
  const Case cases[] = {
      {"256 opaque colours", 256, 0, true},
      {"255 colours and the transparent slot", 255, 2, true},
      {"256 colours leave no transparent slot", 256, 1, false},
      {"257 colours", 257, 0, false},
      {"only transparent pixels", 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases over the limit need a quantizer to reduce the colours, so they are skipped where there
    // is none.
    if (!c.exact && !canQuantize()) continue;
    const RgbaImage image = rowOfColors(c.colors, c.transparent);
    std::vector<IndexedFrame> out;
    std::string error;
    ASSERT_TRUE(indexFrames({image}, 256, false, out, error)) << error;
    ASSERT_EQ(out.size(), 1u);
    const IndexedFrame& f = out[0];
    EXPECT_EQ(f.exact, c.exact);
    EXPECT_LE(f.palette.size(), 256u);
    EXPECT_EQ(f.transparentIndex.has_value(), c.transparent > 0);
    if (f.transparentIndex) {
      // The transparent slot is the last palette entry and counts towards the 256: 255 colours put
      // it at 255, and no colours at all put it at 0.
      EXPECT_EQ(*f.transparentIndex, int(f.palette.size()) - 1);
      for (int i = c.colors; i < image.width; ++i) EXPECT_EQ(f.indices[i], *f.transparentIndex);
    }
    for (int i = 0; i < c.colors; ++i) {
      if (f.transparentIndex) {
        // Holds for reduced palettes too: an opaque pixel must never land on the transparent slot,
        // or it would vanish.
        ASSERT_NE(f.indices[i], *f.transparentIndex) << i;
      }
      // A reduced palette may merge or shift colours, so order and values are checked only for
      // exact frames.
      if (!c.exact) continue;
      // Colours in order of first appearance, each kept.
      EXPECT_EQ(f.indices[i], i);
      EXPECT_EQ(f.palette[f.indices[i]], colorNumber(i)) << i;
    }
  }
}

TEST(IndexFrames, PoolGivesWhatOneThreadGives) {
  std::vector<RgbaImage> frames;
  // With a quantizer the frames run from 200 to 380 colours, so the first two fit in 256 and the
  // other five must be reduced. Without one, 100 colours keep every frame exact.
  for (int k = 0; k < 7; ++k) frames.push_back(rowOfColors(canQuantize() ? 200 + 30 * k : 100, k));
  std::vector<const RgbaImage*> pointers;
  // The pointers are taken in a second loop because push_back may move the frames while the vector
  // still grows.
  for (const RgbaImage& frame : frames) pointers.push_back(&frame);
  std::vector<IndexedFrame> one, pooled;
  std::string error;
  ASSERT_TRUE(indexFramesInPool(pointers, 256, 1, one, error)) << error;
  std::vector<int> finished;
  // The callback appends without a lock, so the test relies on calls that do not overlap. The
  // count must rise by one per frame, whichever thread finishes first.
  ASSERT_TRUE(indexFramesInPool(pointers, 256, 3, pooled, error, [&](int done) {
    finished.push_back(done);
  })) << error;
  ASSERT_EQ(pooled.size(), frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(pooled[k].indices, one[k].indices);
    EXPECT_EQ(pooled[k].palette, one[k].palette);
    EXPECT_EQ(pooled[k].width, frames[k].width);
  }
  EXPECT_EQ(finished, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace pellgif_tool
