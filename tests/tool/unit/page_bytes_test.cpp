// Deleting and replacing pages in one pass gives the bytes that
// fltDeletePage and a replacing fltSave give when they delete or replace
// the same pages one by one, on built files and on the corpus.
#include "cli/page_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "gif_builder.h"
#include "pellgif/pellgif.hpp"

namespace pellgif_tool {
namespace {

namespace fs = std::filesystem;
using pellgif::test::Bytes;
using pellgif::test::GifBuilder;

// A folder of its own for the test's files, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("pellgif-cut-" + std::to_string(getpid()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

Bytes fileBytes(const std::string& path) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(readWhole(path, bytes, error)) << error;
  return bytes;
}

void putBytes(const std::string& path, const Bytes& bytes) {
  std::string error;
  ASSERT_TRUE(writeWhole(path, bytes, error)) << error;
}

// Deletes `images` from `bytes` both ways and compares the results.
void expectSameAsFilter(const Bytes& bytes, const std::vector<int>& images, int imageCount,
                        const TempDir& temp) {
  const std::string ours = temp.file("ours.gif"), filters = temp.file("filters.gif");
  putBytes(ours, bytes);
  putBytes(filters, bytes);
  std::string error;
  ASSERT_EQ(deleteImages(ours, images, imageCount, error), GIF_OK) << error;
  for (auto at = images.rbegin(); at != images.rend(); ++at)
    ASSERT_EQ(pellgif::tryDeleteImage(filters, *at), GIF_OK) << "image " << *at;
  EXPECT_EQ(fileBytes(ours), fileBytes(filters));
}

GifBuilder& onePixel(GifBuilder& b, uint16_t delay) {
  return b.gce(0, delay, 0).image(0, 0, 1, 1).lzwPixels(2, {1});
}

// Six images with blocks around them of every kind that a delete carries
// or leaves: an application block in front of page 1, comments and
// application blocks between images, a text page, a closing comment, and
// bytes after the trailer.
Bytes sixImages() {
  GifBuilder b;
  b.header().screen(8, 8, 0x80).colorTable(1).loop(0).application("XMP DataXMP", {7, 7});
  onePixel(b.comment("first"), 10);
  onePixel(b, 20);
  onePixel(b.comment("third").application("PELLTESTAPP", {1, 2, 3}), 30);
  onePixel(b, 40);
  onePixel(b.plainText(0, 0, 8, 8, 8, 8, 1, 0, "hi"), 50);
  onePixel(b, 60);
  b.comment("the end").trailer().raw({0xAA, 0xBB});
  return b.bytes();
}

TEST(PageBytes, DeletesAsTheFilterDoesPageByPage) {
  TempDir temp;
  const std::vector<std::vector<int>> cases = {
      {1}, {6}, {2, 3}, {1, 3, 5}, {2, 4, 6}, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}, {3, 4}};
  for (const std::vector<int>& images : cases) {
    SCOPED_TRACE(::testing::PrintToString(images));
    expectSameAsFilter(sixImages(), images, 6, temp);
  }
}

TEST(PageBytes, RefusesWhatTheMapDoesNotHold) {
  TempDir temp;
  const std::string path = temp.file("a.gif");
  putBytes(path, sixImages());
  std::string error;
  // An image beyond the map, numbers out of order, a count the map does
  // not find, and a file cut short: nothing changes.
  EXPECT_EQ(deleteImages(path, {7}, 6, error), GIF_E_FORMAT);
  EXPECT_EQ(deleteImages(path, {3, 2}, 6, error), GIF_E_FORMAT);
  EXPECT_EQ(deleteImages(path, {2}, 5, error), GIF_E_FORMAT);
  EXPECT_EQ(fileBytes(path), sixImages());
  Bytes cut = sixImages();
  cut.resize(60);
  putBytes(path, cut);
  EXPECT_EQ(deleteImages(path, {1}, 6, error), GIF_E_FORMAT);
  EXPECT_EQ(fileBytes(path), cut);
}

TEST(PageBytes, CutRangesKeepsTheBytesBetween) {
  Bytes bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  cutRanges(bytes, {{0, 2}, {2, 3}, {5, 6}, {9, 10}});
  EXPECT_EQ(bytes, (Bytes{3, 4, 6, 7, 8}));
  cutRanges(bytes, {});
  EXPECT_EQ(bytes, (Bytes{3, 4, 6, 7, 8}));
}

// A new page for image `image`: one pixel of its own colour and delay.
pellgif::Page newPageFor(int image) {
  pellgif::Page page;
  page.width = page.height = 1;
  page.indices = {1};
  page.palette = {{0, 0, 0}, {255, 0, uint8_t(image * 40)}};
  page.delay = 700 + 10 * image;
  return page;
}

// Replaces `images` of `bytes` both ways, with the pages of newPageFor and
// each image's own comment, and compares the results: in one pass, and as
// set did before, by one replacing save per page with the blocks after
// the last image taken out and put back. A file that the filter does not
// append to (a damaged one: it is then written anew, and set refuses the
// result) is compared only when `filterAppends` says it must be.
void expectReplaceAsFilter(const Bytes& bytes, const std::vector<int>& images, int imageCount,
                           const TempDir& temp, bool filterAppends = true) {
  const std::string ours = temp.file("ours.gif"), filters = temp.file("filters.gif");
  putBytes(ours, bytes);
  putBytes(filters, bytes);
  FileLayout layout;
  ASSERT_TRUE(mapLayout(ours, layout));
  std::string error;
  ScratchGif scratch;
  ASSERT_TRUE(scratch.open(ours, error)) << error;
  pellgif::Writer writer;
  ASSERT_EQ(writer.tryOpen(scratch.path()), GIF_OK);
  for (int image : images) {
    pellgif::SaveOptions save;
    save.append = true;
    save.comment = layout.images[size_t(image - 1)].comment;
    ASSERT_EQ(writer.tryAppend(newPageFor(image), save), GIF_OK);
  }
  writer.close();
  ASSERT_EQ(replaceImages(ours, images, imageCount, scratch.path(), error), GIF_OK) << error;

  Bytes trailing;
  ASSERT_TRUE(takeTrailingBlocks(filters, trailing, error)) << error;
  for (int image : images) {
    pellgif::SaveOptions save;
    save.placement = pellgif::Placement::Replace;
    save.pageNumber = image;
    save.comment = layout.images[size_t(image - 1)].comment;
    const int32_t status = pellgif::trySavePage(filters, newPageFor(image), save);
    if (status != GIF_OK && !filterAppends) return;
    ASSERT_EQ(status, GIF_OK) << "image " << image;
  }
  ASSERT_TRUE(restoreTrailingBlocks(filters, trailing, error)) << error;
  EXPECT_EQ(fileBytes(ours), fileBytes(filters));
}

TEST(PageBytes, ReplacesAsTheFilterDoesPageByPage) {
  TempDir temp;
  const std::vector<std::vector<int>> cases = {{1}, {6}, {2, 3}, {1, 3, 5}, {1, 2, 3, 4, 5, 6}};
  for (const std::vector<int>& images : cases) {
    SCOPED_TRACE(::testing::PrintToString(images));
    expectReplaceAsFilter(sixImages(), images, 6, temp);
  }
  // A file of no trailer, and one whose global table is of another size
  // than the new pages need.
  Bytes open = sixImages();
  open.resize(open.size() - 3);
  expectReplaceAsFilter(open, {2, 6}, 6, temp);
  GifBuilder wide;
  wide.header().screen(8, 8, 0x82).colorTable(3);
  for (int k = 0; k < 3; ++k) onePixel(wide, uint16_t(k));
  expectReplaceAsFilter(wide.trailer().bytes(), {1, 3}, 3, temp);
}

TEST(PageBytes, CorpusFilesDeleteAndReplaceAsTheFilterDoes) {
  const char* env = std::getenv("PELLGIF_CORPUS");
  const fs::path dir = env && *env ? fs::path(env) : fs::path(PELLGIF_CORPUS_DIR);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".gif") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  TempDir temp;
  int checked = 0;
  for (const fs::path& file : files) {
    Bytes bytes;
    std::string error;
    FileLayout layout;
    if (!mapLayout(file.string(), layout) || !readWhole(file.string(), bytes, error)) continue;
    const int images = int(layout.images.size());
    if (images < 3 || images > 400) continue;
    // The filter must find every image the map finds.
    if (pellgif::tryDeleteImage(temp.file("probe.gif"), images) != GIF_E_CREATE) continue;
    putBytes(temp.file("probe.gif"), bytes);
    if (pellgif::tryDeleteImage(temp.file("probe.gif"), images) != GIF_OK) continue;
    SCOPED_TRACE(file.string());
    std::vector<int> odd, allButFirst;
    for (int image = 1; image <= images; ++image) {
      if (image % 2) odd.push_back(image);
      if (image > 1) allButFirst.push_back(image);
    }
    expectSameAsFilter(bytes, odd, images, temp);
    expectSameAsFilter(bytes, allButFirst, images, temp);
    expectReplaceAsFilter(bytes, odd, images, temp, false);
    std::error_code removed;
    fs::remove(temp.file("probe.gif"), removed);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace pellgif_tool
