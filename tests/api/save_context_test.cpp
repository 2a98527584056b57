// One-page saves sharing the filter's tables through a SaveContext: the
// bytes and statuses of plain saves over a run of files of every depth and
// shape, appends to them included, and nothing left open or allocated
// once the context is released.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inner.h"
#include "test_util.h"

namespace {

using pellgif::test::filterLiveCount;
using pellgif::test::TempFile;

pellgif::Page page(int k) {
  pellgif::Page p;
  p.width = 5 + (k * 37) % 90;
  p.height = 3 + (k * 11) % 40;
  const int colours = 2 << (k % 8);
  p.palette.resize(size_t(colours));
  for (int i = 0; i < colours; ++i)
    p.palette[size_t(i)] = {uint8_t(i), uint8_t(k), uint8_t(255 - i)};
  p.indices.resize(size_t(p.width) * size_t(p.height));
  uint32_t seed = uint32_t(k) * 2654435761u;
  for (size_t i = 0; i < p.indices.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    p.indices[i] = uint8_t((k % 3 == 0 ? i / 9 : seed >> 16) % uint32_t(colours));
  }
  if (k % 4 == 1) p.transparentIndex = 0;
  return p;
}

pellgif::SaveOptions options(int k) {
  pellgif::SaveOptions o;
  o.interlace = k % 5 == 2;
  if (k % 3 == 1) o.comment = "page " + std::to_string(k);
  if (k % 4 == 0) o.globalPalette = true;
  if (k % 6 == 5) o.bitsPerPixel = 8;
  return o;
}

TEST(SaveContext, TheBytesOfPlainSaves) {
  TempFile plainFolder, sharedFolder;
  const auto plainDir = plainFolder.path().parent_path();
  const auto sharedDir = sharedFolder.path().parent_path();
  pellgif::SaveContext context;
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    // Every fourth save adds a page to the file the save before wrote.
    const bool append = k % 4 == 3;
    const std::string name = "f" + std::to_string(append ? k - 1 : k) + ".gif";
    pellgif::SaveOptions o = options(k);
    o.append = append;
    const int32_t plain = pellgif::trySavePage(plainDir / name, page(k), o);
    EXPECT_EQ(pellgif::trySavePage(sharedDir / name, page(k), o, context), plain);
    EXPECT_EQ(pellgif::test::readFileBytes(sharedDir / name),
              pellgif::test::readFileBytes(plainDir / name));
  }
  // A page the file cannot state is refused as a plain save refuses it.
  pellgif::Page bad = page(1);
  bad.indices.pop_back();
  EXPECT_EQ(pellgif::trySavePage(sharedDir / "bad.gif", bad, {}, context), GIF_E_FORMAT);
  EXPECT_LE(kernOpenFileCount(), 1);  // at most the last file, until released
  context.release();
  EXPECT_EQ(kernOpenFileCount(), 0);
  EXPECT_EQ(filterLiveCount(), 0);
  // A released context serves again.
  EXPECT_EQ(pellgif::trySavePage(sharedDir / "again.gif", page(2), {}, context), GIF_OK);
  EXPECT_EQ(pellgif::trySavePage(plainDir / "again.gif", page(2), {}), GIF_OK);
  EXPECT_EQ(pellgif::test::readFileBytes(sharedDir / "again.gif"),
            pellgif::test::readFileBytes(plainDir / "again.gif"));
}

}  // namespace
