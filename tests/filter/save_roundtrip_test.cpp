// Round trip over the corpus: every file giflib decodes is saved again
// page by page with fltSave, and the new file must decode, with giflib
// and with fltLoad, to the same indices and colours, keeping delays,
// disposal, transparency, the loop count and the comments.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gif.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace pellgif::test {
namespace {

// One decoded page, filled by giflib or by the filter's own load. Packing the palette into colors
// lets expectSameFrame compare both readers' results in one form.
struct Frame {
  pellgif::Page image;
  std::vector<uint32_t> colors;  // 0xRRGGBB of the table in effect
  std::optional<std::string> comment;
};

// ok stays false when the file can't be opened or decoded, holds no image, or has a frame
// readWithGiflib refuses. frames may then be partly filled, so check ok first.
struct Animation {
  bool ok = false;
  std::optional<int> loop;
  std::vector<Frame> frames;
};

Animation readWithGiflib(const std::filesystem::path& path) {
  Animation a;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return a;
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount == 0) {
    DGifCloseFile(gif, &error);
    return a;
  }
  a.ok = true;
  int64_t pixels = 0;
  for (int i = 0; i < gif->ImageCount && a.ok; ++i) {
    const SavedImage& s = gif->SavedImages[i];
    const GifImageDesc& d = s.ImageDesc;
    // A frame's own table takes precedence over the file's global one; with neither, the file is
    // refused below.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // The sum runs over all frames, so many small frames reach the limit just as one huge frame
    // does. It is checked before this frame's pixels are copied.
    pixels += int64_t(d.Width) * d.Height;
    if (!map || d.Width < 1 || d.Height < 1 || d.Left < 0 || d.Top < 0 || pixels > 16000000) {
      a.ok = false;
      break;
    }
    Frame f;
    pellgif::Page& im = f.image;
    im.width = d.Width;
    im.height = d.Height;
    im.left = d.Left;
    im.top = d.Top;
    const size_t n = size_t(d.Width) * size_t(d.Height);
    im.indices.assign(s.RasterBits, s.RasterBits + n);
    if (d.Interlace) {
      std::vector<uint8_t> out(n);
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      // src counts rows across all four passes. With height 10, rows 0 to 9 of indices land in
      // rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
      int src = 0;
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < d.Height; y += step[p], ++src)
          std::memcpy(&out[size_t(y) * size_t(d.Width)], &im.indices[size_t(src) * size_t(d.Width)],
                      size_t(d.Width));
      im.indices = out;
    }
    for (int k = 0; k < map->ColorCount; ++k) {
      const GifColorType& c = map->Colors[k];
      im.palette.push_back({c.Red, c.Green, c.Blue});
      f.colors.push_back(uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue);
    }
    GraphicsControlBlock g{};
    if (DGifSavedExtensionToGCB(gif, i, &g) == GIF_OK) {
      // GIF counts hundredths of a second and the page milliseconds, so 5 becomes 50.
      im.delay = g.DelayTime * 10;
      im.disposal = g.DisposalMode & 7;
      im.userInput = g.UserInputFlag;
      // giflib reports -1 when no colour is transparent; the optional then stays empty, distinct
      // from index 0.
      if (g.TransparentColor >= 0) im.transparentIndex = g.TransparentColor;
    }
    for (int e = 0; e < s.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = s.ExtensionBlocks[e];
      // Only the frame's first comment is kept, since a save takes a single comment per page.
      if (b.Function == COMMENT_EXT_FUNC_CODE && !f.comment) {
        std::string text(reinterpret_cast<const char*>(b.Bytes), size_t(b.ByteCount));
        // giflib splits one comment into continuation blocks.
        for (int k = e + 1; k < s.ExtensionBlockCount && s.ExtensionBlocks[k].Function == 0; ++k)
          text.append(reinterpret_cast<const char*>(s.ExtensionBlocks[k].Bytes),
                      size_t(s.ExtensionBlocks[k].ByteCount));
        f.comment = text;
      }
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && e + 1 < s.ExtensionBlockCount &&
          s.ExtensionBlocks[e + 1].ByteCount >= 3 && !a.loop)
        a.loop = s.ExtensionBlocks[e + 1].Bytes[1] | (s.ExtensionBlocks[e + 1].Bytes[2] << 8);
    }
    a.frames.push_back(std::move(f));
  }
  DGifCloseFile(gif, &error);
  return a;
}

// Index images must agree pixel for pixel and in the colour each pixel
// shows where the source's table defines it.
void expectSameFrame(const Frame& want, const Frame& got) {
  // A failed ASSERT leaves only this helper, so the caller goes on to its next check. The sizes
  // must agree before pixels are compared.
  ASSERT_EQ(got.image.width, want.image.width);
  ASSERT_EQ(got.image.height, want.image.height);
  EXPECT_EQ(got.image.left, want.image.left);
  EXPECT_EQ(got.image.top, want.image.top);
  ASSERT_EQ(got.image.indices, want.image.indices);
  for (size_t i = 0; i < want.image.indices.size(); ++i) {
    const uint8_t v = want.image.indices[i];
    // An index past the source table has no colour to compare, such as 5 in a table of 4; its
    // index was already matched above.
    if (v >= want.colors.size()) continue;
    ASSERT_LT(v, got.colors.size());
    ASSERT_EQ(got.colors[v], want.colors[v]) << "index " << int(v);
  }
  EXPECT_EQ(got.image.delay, want.image.delay);
  EXPECT_EQ(got.image.disposal, want.image.disposal);
  EXPECT_EQ(got.image.transparentIndex, want.image.transparentIndex);
}

TEST(SaveRoundTrip, CorpusFilesSavedAgainDecodeTheSame) {
  const auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  for (const auto& path : files) {
    const Animation source = readWithGiflib(path);
    // Files giflib can't read are skipped, not failed, as there is nothing to compare with.
    if (!source.ok) continue;
    SCOPED_TRACE(path.string());
    TempFile out;
    bool saved = true;
    for (size_t i = 0; i < source.frames.size() && saved; ++i) {
      const Frame& f = source.frames[i];
      pellgif::SaveOptions o;
      // The first page writes the file anew and each later one goes at its end, which keeps the
      // source order.
      o.append = i > 0;
      int depth = 1;
      while (depth < 8 && (1 << depth) < int(f.image.palette.size())) ++depth;
      // Pixels may use indices past the palette: 4 colours give depth 2, but an index of 9 raises
      // it to 4. At too small a depth the index could not survive the save.
      for (uint8_t v : f.image.indices)
        while (depth < 8 && v >= (1 << depth)) ++depth;
      while (f.image.transparentIndex && depth < 8 && *f.image.transparentIndex >= (1 << depth))
        ++depth;
      o.bitsPerPixel = depth;
      // The loop count belongs to the whole file and is written only when the file is created, so
      // later pages leave it out.
      if (i == 0) o.loop = source.loop;
      o.comment = f.comment;
      const int32_t status = pellgif::trySavePage(out.path(), f.image, o);
      ASSERT_EQ(status, GIF_OK) << "page " << i + 1 << ": " << statusName(status);
    }
    const Animation back = readWithGiflib(out.path());
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.frames.size(), source.frames.size());
    EXPECT_EQ(back.loop, source.loop);
    for (size_t i = 0; i < source.frames.size(); ++i) {
      SCOPED_TRACE(i + 1);
      expectSameFrame(source.frames[i], back.frames[i]);
      EXPECT_EQ(back.frames[i].comment, source.frames[i].comment);
      // The filter's own load.
      Frame loaded;
      // Pages are numbered from 1, while frames are indexed from 0.
      const int32_t status = pellgif::tryReadPage(out.path(), int(i + 1), loaded.image);
      ASSERT_EQ(status, GIF_OK) << statusName(status);
      for (const auto& e : loaded.image.palette)
        loaded.colors.push_back(uint32_t(e.red) << 16 | uint32_t(e.green) << 8 | e.blue);
      expectSameFrame(source.frames[i], loaded);
    }
    EXPECT_EQ(filterLiveCount(), 0);
  }
}

}  // namespace
}  // namespace pellgif::test
