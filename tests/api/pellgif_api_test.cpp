// Tests of the C++ API: each entry point on corpus files against giflib
// (pages, indices, palettes, the last composited frame of an animation),
// frames as a browser composes them on built fixtures, writing and every
// edit read back, page numbers with text pages, the RGBA indexer, and
// every failure as a pellgif::Error that carries the status and leaves
// the file as it was.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "gif_builder.h"
#include "giflib_file.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace {

using pellgif::test::Bytes;
using pellgif::test::GifBuilder;
using pellgif::test::GiflibFile;
using pellgif::test::statusName;
using pellgif::test::TempFile;

namespace fs = std::filesystem;

// The status of the Error that `call` throws, or GIF_OK when it throws
// none.
int32_t statusOf(const std::function<void()>& call) {
  // Only pellgif::Error is caught. An exception of another type passes through and fails the
  // calling test.
  try {
    call();
  } catch (const pellgif::Error& e) {
    return e.status();
  }
  return GIF_OK;
}

// A page of one index throughout, with a palette of `colours` entries. Neither number is checked
// against the other or against 256, so tests can also build pages that must be refused. Entry 1 is
// {60, 195, 13}; larger entries wrap in their 8 bits.
pellgif::Page solidPage(int width, int height, uint8_t index, int colours = 4) {
  pellgif::Page page;
  page.width = width;
  page.height = height;
  page.indices.assign(size_t(width) * size_t(height), index);
  for (int i = 0; i < colours; ++i)
    page.palette.push_back({uint8_t(i * 60), uint8_t(255 - i * 60), uint8_t(i * 13)});
  return page;
}

fs::path corpusFile(const std::string& relative) {
  fs::path dir = pellgif::test::corpusDir();
  // An empty path stands for a missing corpus as well as a missing file, and callers skip on it.
  if (dir.empty() || !fs::exists(dir / relative)) return {};
  return dir / relative;
}

// Files giflib reads whole, for the differential tests.
const char* const kGiflibFiles[] = {
    "giflib/pic/fire.gif",       "giflib/pic/welcome2.gif", "giflib/pic/treescap-interlaced.gif",
    "giflib/pic/x-trans.gif",    "wuffs/muybridge.gif",     "pillow/multiple_comments.gif",
    "gif-test-suite/depth3.gif", "pillow/chi.gif",          "go-image/video-001.5bpp.gif",
};

// Compares three ways of reading with giflib's result: describe for the page data, one PageReader
// for all pages in order, and readPage for the last page. Files that are not there are passed
// over, and the test counts as skipped only when none was found.
TEST(ApiCorpus, DescribeAndReadEveryPageAsGiflibDoes) {
  int files = 0;
  for (const char* name : kGiflibFiles) {
    fs::path path = corpusFile(name);
    if (path.empty()) continue;
    SCOPED_TRACE(name);
    GiflibFile peer(path);
    ASSERT_NE(peer.gif, nullptr);
    ++files;
    pellgif::FileInfo info = pellgif::describe(path);
    ASSERT_EQ(info.pageCount(), peer.gif->ImageCount);
    EXPECT_EQ(info.screenWidth, peer.gif->SWidth);
    EXPECT_EQ(info.screenHeight, peer.gif->SHeight);
    EXPECT_EQ(info.hasGlobalPalette, peer.gif->SColorMap != nullptr);
    pellgif::PageReader reader(path);
    ASSERT_EQ(reader.pageCount(), info.pageCount());
    for (int i = 0; i < peer.gif->ImageCount; ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const SavedImage& image = peer.gif->SavedImages[i];
      const GifImageDesc& desc = image.ImageDesc;
      const pellgif::PageInfo& described = info.pages[size_t(i)];
      EXPECT_EQ(described.left, desc.Left);
      EXPECT_EQ(described.top, desc.Top);
      EXPECT_EQ(described.width, desc.Width);
      EXPECT_EQ(described.height, desc.Height);
      EXPECT_EQ(described.interlaced, bool(desc.Interlace));
      GraphicsControlBlock gcb{};
      // An image without a control block has nothing to compare, so these checks run only when
      // giflib finds one.
      if (DGifSavedExtensionToGCB(peer.gif, i, &gcb) == GIF_OK) {
        // giflib keeps the file's hundredths of a second, while the library reports milliseconds.
        EXPECT_EQ(described.delay, gcb.DelayTime * 10);
        EXPECT_EQ(described.disposal, gcb.DisposalMode);
        // giflib writes -1 for no transparent colour, so an empty optional is turned into the same
        // number.
        EXPECT_EQ(described.transparentIndex.value_or(-1), gcb.TransparentColor);
      }
      pellgif::Page page = reader.read(i + 1);
      // Must hold before the next line, which reads as many bytes from RasterBits as the page has
      // indices.
      ASSERT_EQ(page.indices.size(), size_t(desc.Width) * size_t(desc.Height));
      EXPECT_TRUE(std::equal(page.indices.begin(), page.indices.end(), image.RasterBits));
      const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : peer.gif->SColorMap;
      ASSERT_NE(map, nullptr);
      // The page's palette may be longer than the file's table, so only the entries giflib has are
      // compared.
      ASSERT_GE(int(page.palette.size()), map->ColorCount);
      for (int c = 0; c < map->ColorCount; ++c)
        EXPECT_EQ(page.palette[size_t(c)],
                  (pellgif::Rgb{map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue}))
            << "colour " << c;
      // A single read takes the same page the reader does.
      if (i == peer.gif->ImageCount - 1) {
        EXPECT_EQ(pellgif::readPage(path, i + 1).indices, page.indices);
      }
    }
  }
  if (files == 0) GTEST_SKIP() << "no corpus";
}

TEST(ApiCorpus, LastFrameOfAnAnimationIsGiflibsScreen) {
  // gif2rgb's screen of fire.gif: every frame drawn over the one before.
  fs::path path = corpusFile("giflib/pic/fire.gif");
  fs::path expected = corpusFile("giflib/tests/fire.rgb");
  if (path.empty() || expected.empty()) GTEST_SKIP() << "no corpus";
  Bytes rgb = pellgif::test::readFileBytes(expected);
  pellgif::FrameReader frames(path);
  int count = 0;
  pellgif::Frame last;
  // The loop draws the frames in order, as each builds on the screen left by the one before. The
  // last one is copied out to be compared after the loop.
  for (const pellgif::Frame& frame : frames) {
    EXPECT_EQ(frame.number, ++count);
    last = frame;
  }
  EXPECT_EQ(count, 33);
  // The expected file has 3 bytes per pixel and the frame 4, so pixel i starts at i * 3 in one and
  // i * 4 in the other. The alpha byte has no counterpart and is left out.
  ASSERT_EQ(rgb.size(), size_t(last.image.width) * size_t(last.image.height) * 3);
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    // Assertions stop at the first wrong pixel instead of printing one failure for each of the
    // rest.
    ASSERT_EQ(last.image.pixels[i * 4 + 0], rgb[i * 3 + 0]) << "pixel " << i;
    ASSERT_EQ(last.image.pixels[i * 4 + 1], rgb[i * 3 + 1]) << "pixel " << i;
    ASSERT_EQ(last.image.pixels[i * 4 + 2], rgb[i * 3 + 2]) << "pixel " << i;
  }
}

TEST(ApiCorpus, CommentsOfEveryPage) {
  fs::path path = corpusFile("pillow/multiple_comments.gif");
  if (path.empty()) GTEST_SKIP() << "no corpus";
  pellgif::FileInfo info = pellgif::describe(path);
  // With a single page the loop could not tell a comment found for its page from one that is the
  // same for the whole file.
  ASSERT_GT(info.pageCount(), 1);
  for (const pellgif::PageInfo& page : info.pages)
    EXPECT_EQ(pellgif::comment(path, page.page), page.comment) << "page " << page.page;
  EXPECT_TRUE(info.pages[0].comment.has_value());
}

// A 2x2 screen, four colours (0 black ... 3 white), and the pages given.
Bytes animation(const std::function<void(GifBuilder&)>& pages) {
  // The callback adds the blocks between colour table and trailer. In 0x81 the high bit announces
  // a global table and the low bits give it 2^(1+1) = 4 colours.
  GifBuilder b;
  b.header().screen(2, 2, 0x81).colorTable({0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF});
  pages(b);
  return b.trailer().bytes();
}

TEST(ApiFrames, DrawnAndDisposedAsABrowserDoes) {
  // Page 1 fills the screen red and asks to be restored to transparent
  // (2); page 2 draws one green pixel with the rest transparent and is
  // kept (1); page 3 draws white over the left column and asks for what
  // was before (3); page 4 draws nothing visible.
  TempFile file(animation([](GifBuilder& b) {
    b.gce(2 << 2, 10, 0).image(0, 0, 2, 2).lzwPixels(2, {1, 1, 1, 1});
    b.gce(1 << 2 | 1, 20, 0).image(0, 0, 2, 2).lzwPixels(2, {0, 2, 0, 0});
    b.gce(3 << 2, 30, 0).image(0, 0, 1, 2).lzwPixels(2, {3, 3});
    b.gce(1, 40, 0).image(1, 1, 1, 1).lzwPixels(2, {0});
  }));
  // T has zero colour bytes as well as zero alpha, so a cleared pixel must not keep its old
  // colour.
  const uint8_t T[4] = {0, 0, 0, 0}, R[4] = {255, 0, 0, 255}, G[4] = {0, 255, 0, 255},
                W[4] = {255, 255, 255, 255};
  // Pixels run left to right, then down. Clearing the red page leaves T everywhere, and green
  // lands at the top right. White covers both left pixels in frame 3 and is taken back before
  // frame 4, which therefore equals frame 2.
  const std::vector<std::vector<const uint8_t*>> want = {
      {R, R, R, R}, {T, G, T, T}, {W, G, W, T}, {T, G, T, T}};
  pellgif::FrameReader frames(file.path());
  ASSERT_EQ(frames.frameCount(), 4);
  size_t i = 0;
  for (const pellgif::Frame& frame : frames) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    // Guards want[i] below in case the reader gives more frames than expected; the check after the
    // loop catches too few.
    ASSERT_LT(i, want.size());
    ASSERT_EQ(frame.image.width, 2);
    ASSERT_EQ(frame.image.height, 2);
    // The stored delays 10, 20, 30 and 40 are hundredths of a second, reported as 100 to 400
    // milliseconds.
    EXPECT_EQ(frame.page.delay, int(i + 1) * 100);
    for (size_t p = 0; p < 4; ++p)
      EXPECT_TRUE(std::equal(want[i][p], want[i][p] + 4, &frame.image.pixels[p * 4]))
          << "pixel " << p;
    ++i;
  }
  EXPECT_EQ(i, want.size());
  // A reader past its end stays there.
  pellgif::Frame extra;
  EXPECT_FALSE(frames.next(extra));

  // Each page by itself.
  pellgif::RgbaImage second = pellgif::readRgba(file.path(), 2);
  // Index 0 is the transparent one on page 2, so it turns into four zero bytes although the
  // palette has black there.
  EXPECT_TRUE(std::equal(T, T + 4, &second.pixels[0]));
  EXPECT_TRUE(std::equal(G, G + 4, &second.pixels[4]));
}

TEST(ApiFrames, IndicesAndPositionsAsTheFileHoldsThem) {
  const uint8_t R[4] = {255, 0, 0, 255}, B[4] = {0, 0, 255, 255}, K[4] = {0, 0, 0, 255};
  {  // Two colours, transparent index 2: only pixels of index 2 show what
     // lies under them; index 3 is opaque black.
    GifBuilder b;
    // The table has two colours, but the code size of 2 allows indices up to 3, so indices 2 and 3
    // of the second page lie outside the table.
    b.header().screen(4, 1, 0x80).colorTable({0xFF0000, 0x0000FF});
    b.image(0, 0, 4, 1).lzwPixels(2, {1, 1, 1, 1});
    b.gce(0x01, 0, 2).image(0, 0, 4, 1).lzwPixels(2, {0, 1, 2, 3}).trailer();
    TempFile file(b.bytes());
    const pellgif::Page page = pellgif::readPage(file.path(), 2);
    EXPECT_EQ(page.transparentIndex, 2);
    // A transparent index beyond the table does not lengthen the palette.
    EXPECT_EQ(page.palette.size(), 2u);
    pellgif::FrameReader frames(file.path());
    pellgif::Frame frame;
    ASSERT_TRUE(frames.next(frame));
    // The second call replaces the frame with the one that has page 2 drawn over the blue page 1.
    ASSERT_TRUE(frames.next(frame));
    // Index 0 is red and index 1 blue. Index 2 is transparent and shows the blue of page 1 beneath
    // it, while index 3 has no colour and is drawn as opaque black.
    const uint8_t* want[] = {R, B, B, K};
    for (size_t p = 0; p < 4; ++p)
      EXPECT_TRUE(std::equal(want[p], want[p] + 4, &frame.image.pixels[p * 4])) << "pixel " << p;
    // Written again, the page keeps its index.
    TempFile again;
    // Two palette entries alone would suggest one bit, which could not hold indices 2 and 3; the
    // writer has to allow for the pixels and the transparent index as well.
    pellgif::writeAnimation(again.path(), std::vector<pellgif::Page>{page});
    const pellgif::Page back = pellgif::readPage(again.path());
    EXPECT_EQ(back.transparentIndex, 2);
    EXPECT_EQ(back.indices, page.indices);
  }
  {  // A page at x = 40000 of a screen 40010 wide.
    GifBuilder b;
    // 40000 is above 32767, so a position handled as a signed 16-bit number would come out
    // negative.
    b.header().screen(40010, 1, 0x80).colorTable({0xFF0000, 0x0000FF});
    b.image(40000, 0, 10, 1).lzwPixels(2, std::vector<uint8_t>(10, 1)).trailer();
    TempFile file(b.bytes());
    EXPECT_EQ(pellgif::describe(file.path()).pages[0].left, 40000);
    EXPECT_EQ(pellgif::readPage(file.path()).left, 40000);
    pellgif::FrameReader frames(file.path());
    pellgif::Frame frame;
    ASSERT_TRUE(frames.next(frame));
    // The first and last pixel of the page; the alpha of pixel 39999, just left of it, must stay 0
    // because nothing was drawn there.
    for (size_t x : {size_t(40000), size_t(40009)})
      EXPECT_TRUE(std::equal(B, B + 4, &frame.image.pixels[x * 4])) << x;
    EXPECT_EQ(frame.image.pixels[39999 * 4 + 3], 0);
  }
  {  // A comment after the last page is the file's closing comment.
    TempFile file(animation([](GifBuilder& b) {
      b.comment("page").image(0, 0, 2, 2).lzwPixels(2, {1, 1, 1, 1}).comment("closing");
    }));
    const pellgif::FileInfo info = pellgif::describe(file.path());
    EXPECT_EQ(info.closingComment, "closing");
    EXPECT_EQ(info.pages[0].comment, "page");
  }
}

TEST(ApiWrite, AnimationReadsBack) {
  TempFile file;
  // The pages differ in size and in palette (4 and 16 colours), so settings carried over from the
  // first page would spoil the second.
  std::vector<pellgif::Page> pages = {solidPage(3, 2, 1), solidPage(2, 1, 2, 16)};
  // A multiple of 10 milliseconds, because the file stores hundredths of a second and a finer
  // value could not come back unchanged.
  pages[0].delay = 120;
  pages[0].transparentIndex = 3;
  pages[0].indices[0] = 3;
  // At (1, 1) the 2 x 1 page ends at the right and bottom edge of the 3 x 2 screen.
  pages[1].left = 1;
  pages[1].top = 1;
  pages[1].disposal = 2;
  // Indices 9 and 15 need four bits, while the first page's four colours need two.
  pages[1].indices = {9, 15};
  pellgif::WriteOptions options;
  options.loop = 0;
  options.comment = "made here";
  pellgif::writeAnimation(file.path(), pages, options);

  pellgif::FileInfo info = pellgif::describe(file.path());
  // No screen size was given in the options; 3 x 2 is the area the pages cover.
  EXPECT_EQ(info.screenWidth, 3);
  EXPECT_EQ(info.screenHeight, 2);
  EXPECT_EQ(info.loopCount, 0);
  ASSERT_EQ(info.pageCount(), 2);
  // The writer's comment is found at the first page, which is also the page that comment() looks
  // at when none is named.
  EXPECT_EQ(info.pages[0].comment, "made here");
  EXPECT_EQ(pellgif::comment(file.path()), "made here");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    pellgif::Page got = pellgif::readPage(file.path(), i + 1);
    const pellgif::Page& sent = pages[size_t(i)];
    EXPECT_EQ(got.width, sent.width);
    EXPECT_EQ(got.height, sent.height);
    EXPECT_EQ(got.indices, sent.indices);
    EXPECT_EQ(got.left, sent.left);
    EXPECT_EQ(got.top, sent.top);
    EXPECT_EQ(got.delay, sent.delay);
    EXPECT_EQ(got.disposal, sent.disposal);
    EXPECT_EQ(got.transparentIndex, sent.transparentIndex);
    // A palette may come back with added entries at its end, so only the part that was sent is
    // compared.
    ASSERT_GE(got.palette.size(), sent.palette.size());
    EXPECT_TRUE(std::equal(sent.palette.begin(), sent.palette.end(), got.palette.begin()));
  }

  // The writer page by page gives the same pages.
  TempFile again;
  {
    // The inner block ends the writer's life before the file is read back below.
    pellgif::Writer writer(again.path(), options);
    for (const pellgif::Page& page : pages) writer.add(page);
    EXPECT_EQ(writer.pagesWritten(), 2);
  }
  EXPECT_EQ(pellgif::readPage(again.path(), 2).indices, pages[1].indices);
}

TEST(ApiEdit, AddInsertReplaceDelete) {
  TempFile file;
  std::vector<pellgif::Page> pages = {solidPage(2, 2, 0), solidPage(2, 2, 1)};
  pellgif::writeAnimation(file.path(), pages);
  // Names each page by the index of its first pixel, so the list shows which pages are there and
  // in what order. It describes the file afresh each time, as the edits change the page count.
  auto firstIndices = [&] {
    std::vector<int> out;
    for (const pellgif::PageInfo& p : pellgif::describe(file.path()).pages)
      out.push_back(pellgif::readPage(file.path(), p.page).indices[0]);
    return out;
  };
  pellgif::addPage(file.path(), solidPage(2, 2, 2));
  EXPECT_EQ(firstIndices(), (std::vector<int>{0, 1, 2}));
  pellgif::EditOptions withComment;
  withComment.comment = "inserted";
  // The new page takes number 1 and moves the others up by one.
  pellgif::insertPage(file.path(), 1, solidPage(2, 2, 3), withComment);
  EXPECT_EQ(firstIndices(), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(pellgif::comment(file.path(), 1), "inserted");
  // With four pages, 5 is the place just behind the last, so the insertion works as an addition.
  pellgif::insertPage(file.path(), 5, solidPage(2, 2, 1));
  EXPECT_EQ(firstIndices(), (std::vector<int>{3, 0, 1, 2, 1}));
  // A page that needs more colours than the file's table keeps them.
  pellgif::Page wide = solidPage(2, 2, 200, 256);
  // Replacing changes no page numbers: only the third entry turns from 1 into 200.
  pellgif::replacePage(file.path(), 3, wide);
  EXPECT_EQ(firstIndices(), (std::vector<int>{3, 0, 200, 2, 1}));
  EXPECT_EQ(pellgif::readPage(file.path(), 3).palette[200], wide.palette[200]);
  // The numbers move after each deletion. Taking out page 2 leaves 3, 200, 2, 1, so page 4 is then
  // the final 1 and no longer the 2.
  pellgif::deletePage(file.path(), 2);
  pellgif::deletePage(file.path(), 4);
  EXPECT_EQ(firstIndices(), (std::vector<int>{3, 200, 2}));
}

TEST(ApiEdit, TextPagesKeepTheirNumbersAndAreNotEdited) {
  // Page 1 an image, page 2 a text page, page 3 an image kept with it.
  TempFile file(animation([](GifBuilder& b) {
    b.image(0, 0, 2, 2).lzwPixels(2, {1, 1, 1, 1});
    b.plainText(0, 0, 2, 2, 1, 1, 3, 0, "ab");
    b.image(0, 0, 2, 2).lzwPixels(2, {2, 2, 2, 2});
    b.image(0, 0, 2, 2).lzwPixels(2, {3, 3, 3, 3});
  }));
  pellgif::FileInfo info = pellgif::describe(file.path());
  ASSERT_EQ(info.pageCount(), 4);
  EXPECT_TRUE(info.pages[1].text);
  // Kept to show that a refused edit leaves the bytes as they were, not merely the pages.
  const Bytes before = file.read();
  struct Case {
    const char* name;
    std::function<void()> edit;
  };
  // The text page cannot be edited itself, nor can the image behind it be deleted or a page be put
  // between the two, which would part the text from its image.
  const Case refused[] = {
      {"delete the text page", [&] { pellgif::deletePage(file.path(), 2); }},
      {"delete the image kept with it", [&] { pellgif::deletePage(file.path(), 3); }},
      {"replace the text page", [&] { pellgif::replacePage(file.path(), 2, solidPage(2, 2, 0)); }},
      {"insert after the text page",
       [&] { pellgif::insertPage(file.path(), 3, solidPage(2, 2, 0)); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusName(statusOf(c.edit)), statusName(GIF_E_NOPAGE));
    EXPECT_EQ(file.read(), before);
  }
  // Page 4 is the file's third image.
  pellgif::deletePage(file.path(), 4);
  info = pellgif::describe(file.path());
  ASSERT_EQ(info.pageCount(), 3);
  // The remaining page 3 is the image that follows the text, with index 2; the deleted one held 3.
  EXPECT_EQ(pellgif::readPage(file.path(), 3).indices[0], 2);
}

// The plan's numbers and refusals for pages image, text, image, image,
// text (the file ends with a text page).
TEST(ApiEdit, PlanMapsPagesToImagesAndRefusesWhatMovesATextPage) {
  // The plan needs only the page list, so the test fills one in by hand and no file is involved.
  pellgif::FileInfo file;
  for (bool text : {false, true, false, false, true}) {
    pellgif::PageInfo page;
    // Taken before the push, so the first page gets number 1.
    page.page = file.pageCount() + 1;
    page.text = text;
    file.pages.push_back(page);
  }
  const pellgif::EditPlan plan(file);
  EXPECT_EQ(plan.pageCount(), 5);
  EXPECT_EQ(plan.imageCount(), 3);
  struct Case {
    int page;
    int imagesBefore;
    int toDelete;   // imageToEdit, 0: refused
    int toInsert;   // imageToPlace in front of the page
    int toReplace;  // imageToPlace in its place
  };
  // Every placement is refused: a new page would move the closing text
  // page with it.
  const Case cases[] = {
      {1, 0, 1, 0, 0}, {2, 1, 0, 0, 0}, {3, 1, 0, 0, 0}, {4, 2, 3, 0, 0}, {5, 3, 0, 0, 0},
  };
  // The image on page 3 follows the text page 2 and cannot be deleted. Page 4 has the images of
  // pages 1 and 3 in front of it, so it is image 3.
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    std::string refusal;
    EXPECT_EQ(plan.imagesBefore(c.page), c.imagesBefore);
    EXPECT_EQ(plan.imageToEdit(c.page, "deleting", refusal), c.toDelete);
    // The result 0 and a filled refusal go together: the text is empty exactly when an image
    // number comes back.
    EXPECT_EQ(refusal.empty(), c.toDelete != 0) << refusal;
    // The same string is used for the next question, so the text of the last one has to go first.
    refusal.clear();
    EXPECT_EQ(plan.imageToPlace(c.page, false, refusal), c.toInsert);
    EXPECT_NE(refusal.find("ends with a text page"), std::string::npos) << refusal;
    EXPECT_EQ(plan.imageToPlace(c.page, true, refusal), c.toReplace);
  }
  // Without the closing text page, a page goes in front of an image or of
  // a text page that follows an image, never between a text page and its
  // image.
  file.pages.pop_back();
  const pellgif::EditPlan open(file);
  // Placing in front of page 2 gives image number 2: the new image goes behind image 1 and ahead
  // of the text. Page 3 refuses both placements because its image belongs to the text before it.
  const Case placements[] = {
      {1, 0, 1, 1, 1},
      {2, 1, 0, 2, 0},
      {3, 1, 0, 0, 0},
      {4, 2, 3, 3, 3},
  };
  for (const Case& c : placements) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " of 4");
    std::string refusal;
    EXPECT_EQ(open.imageToEdit(c.page, "deleting", refusal), c.toDelete);
    refusal.clear();
    EXPECT_EQ(open.imageToPlace(c.page, false, refusal), c.toInsert);
    EXPECT_EQ(refusal.empty(), c.toInsert != 0) << refusal;
    refusal.clear();
    EXPECT_EQ(open.imageToPlace(c.page, true, refusal), c.toReplace);
    EXPECT_EQ(refusal.empty(), c.toReplace != 0) << refusal;
  }
}

// One table names every status the library gives, once, with words of its
// own; what is no status is its number.
TEST(ApiErrors, EveryStatusHasOneNameAndItsWords) {
  const int32_t statuses[] = {GIF_OK,       GIF_E_NOMEM, GIF_E_WRITE,   GIF_E_READ,
                              GIF_E_FORMAT, GIF_E_OPEN,  GIF_E_NULLARG, GIF_E_CREATE,
                              GIF_E_BPP,    GIF_E_LZW,   GIF_E_NOPAGE,  pellgif::kErrorTooLarge};
  // Inserting into a set reports whether the entry is new, which is how two statuses with the same
  // name or the same words are found.
  std::set<std::string> names, words;
  for (int32_t status : statuses) {
    SCOPED_TRACE(status);
    const std::string name = pellgif::statusName(status);
    // An unknown status gets its number as name and "failed" as words, so either result here would
    // mean that the table lacks the status.
    EXPECT_NE(name, std::to_string(status));
    EXPECT_NE(pellgif::statusWords(status), "failed");
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(words.insert(pellgif::statusWords(status)).second);
  }
  // Fails when the table gains an entry that the list above does not have, so the two must be
  // extended together.
  EXPECT_EQ(pellgif::statusTable().size(), std::size(statuses));
  EXPECT_EQ(pellgif::statusName(12345), "12345");
  EXPECT_EQ(pellgif::statusWords(12345), "failed");
}

TEST(ApiErrors, StatusAndMessageFileUnchanged) {
  // A page of noise, so that a cut near the end falls after its first rows.
  pellgif::Page noise = solidPage(64, 64, 0, 256);
  for (size_t i = 0; i < noise.indices.size(); ++i) noise.indices[i] = uint8_t(i * 7919 >> 3);
  TempFile good;
  pellgif::writeAnimation(good.path(), std::vector<pellgif::Page>{noise});
  const Bytes bytes = good.read();
  // Taking 100 bytes off the end removes the trailer and the last part of the pixel data, while
  // header and palette stay whole.
  TempFile cut(Bytes(bytes.begin(), bytes.end() - 100));
  TempFile notGif(Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const fs::path missing = good.path().parent_path() / "missing.gif";
  // Three indices for 2 x 2 pixels.
  pellgif::Page mismatched = solidPage(2, 2, 1);
  mismatched.indices.pop_back();
  pellgif::Page tooManyColours = solidPage(2, 2, 1, 257);
  pellgif::Page outside = solidPage(2, 2, 1);
  outside.left = -1;

  struct Case {
    const char* name;
    std::function<void()> call;
    int32_t status;
  };
  // Most calls that would write aim at the good file, so its bytes can be compared after every
  // case. It has one page, which makes 2 the last place an insertion may name and 3 the first that
  // is refused. The pixel budget of 64 * 64 - 1 is one short of the page's 4096 pixels.
  const Case cases[] = {
      {"describe a missing file", [&] { pellgif::describe(missing); }, GIF_E_OPEN},
      {"read a missing file", [&] { pellgif::readPage(missing); }, GIF_E_OPEN},
      {"frames of a missing file", [&] { pellgif::FrameReader frames(missing); }, GIF_E_OPEN},
      {"describe what is no GIF", [&] { pellgif::describe(notGif.path()); }, GIF_E_FORMAT},
      {"read a page beyond the last", [&] { pellgif::readPage(good.path(), 2); }, GIF_E_NOPAGE},
      {"reader: a page beyond the last", [&] { pellgif::PageReader(good.path()).read(2); },
       GIF_E_NOPAGE},
      {"read a cut file", [&] { pellgif::readPage(cut.path()); }, GIF_E_READ},
      {"read a page over the budget",
       [&] { pellgif::readPage(good.path(), 1, {.maxPixels = 64 * 64 - 1}); },
       pellgif::kErrorTooLarge},
      {"frames on a screen over the budget",
       [&] { pellgif::FrameReader frames(good.path(), {.maxPixels = 100}); },
       pellgif::kErrorTooLarge},
      {"delete the only image", [&] { pellgif::deletePage(good.path(), 1); }, GIF_E_NOPAGE},
      {"delete page 0", [&] { pellgif::deletePage(good.path(), 0); }, GIF_E_NOPAGE},
      {"insert beyond the end", [&] { pellgif::insertPage(good.path(), 3, solidPage(2, 2, 0)); },
       GIF_E_NOPAGE},
      {"add indices that miss a pixel", [&] { pellgif::addPage(good.path(), mismatched); },
       GIF_E_FORMAT},
      {"add 257 colours", [&] { pellgif::addPage(good.path(), tooManyColours); }, GIF_E_FORMAT},
      {"add a page left of the screen", [&] { pellgif::addPage(good.path(), outside); },
       GIF_E_FORMAT},
      {"write no pages", [&] { pellgif::writeAnimation(good.path(), {}); }, GIF_E_FORMAT},
      {"write into a missing folder",
       [&] {
         // Nothing exists under the name `missing`, so using it as a folder leaves no place to
         // create the file.
         pellgif::writeAnimation(missing / "x.gif", std::vector<pellgif::Page>{solidPage(1, 1, 0)});
       },
       GIF_E_CREATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returns without throwing, which is a failure in every case.
      ADD_FAILURE() << "no error";
    } catch (const pellgif::Error& e) {
      EXPECT_EQ(statusName(e.status()), statusName(c.status));
      // The library's own status name has to be in the message, so that what() alone tells the
      // cause. The unqualified statusName above is the test helper.
      EXPECT_NE(std::string(e.what()).find(pellgif::statusName(c.status)), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(good.read(), bytes);
  }
  // Tolerant reading gives what was there before the cut.
  EXPECT_EQ(pellgif::readPage(good.path(), 1, {.maxPixels = 64 * 64}).indices, noise.indices);
  // The page keeps its full size although data is missing. Only its first row of 64 pixels is
  // compared, as the cut lies somewhere behind it.
  pellgif::Page partial = pellgif::readPage(cut.path(), 1, {.tolerant = true});
  ASSERT_EQ(partial.indices.size(), noise.indices.size());
  EXPECT_TRUE(
      std::equal(noise.indices.begin(), noise.indices.begin() + 64, partial.indices.begin()));
}

TEST(ApiIndexRgba, ExactWhenTheColoursFitElseNearest) {
  // Three colours and transparency: exact, the transparent slot last.
  pellgif::RgbaImage small{2, 2, {10, 20, 30, 255, 0, 0, 0, 0, 10, 20, 30, 128, 7, 7, 7, 255}};
  // The palette has the two opaque colours in slots 0 and 1 and the transparent slot 2. The pixel
  // with alpha 128 counts as opaque: it shares index 0 with the first pixel and comes back with
  // alpha 255.
  pellgif::Page page = pellgif::indexRgba(small);
  ASSERT_EQ(page.palette.size(), 3u);
  EXPECT_EQ(page.transparentIndex, 2);
  EXPECT_EQ(page.indices, (std::vector<uint8_t>{0, 2, 0, 1}));
  EXPECT_EQ(pellgif::toRgba(page).pixels,
            (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 0, 10, 20, 30, 255, 7, 7, 7, 255}));

  // 4096 colours of a smooth ramp into 255 and a transparent slot: every
  // pixel lands close to its colour.
  pellgif::RgbaImage ramp{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
  // Red follows the column and green the row in steps of 4, so no two pixels have the same colour.
  // Pixel 0 alone is transparent, which takes one of the 256 slots.
  for (int i = 0; i < 64 * 64; ++i) {
    uint8_t* p = &ramp.pixels[size_t(i) * 4];
    p[0] = uint8_t((i % 64) * 4), p[1] = uint8_t((i / 64) * 4), p[2] = uint8_t(i % 7 * 30);
    p[3] = i == 0 ? 0 : 255;
  }
  page = pellgif::indexRgba(ramp);
  EXPECT_EQ(page.palette.size(), 256u);
  EXPECT_EQ(page.transparentIndex, 255);
  pellgif::RgbaImage back = pellgif::toRgba(page);
  int worst = 0;
  // Starts at 1 because pixel 0 is transparent and has no colour to compare. The largest
  // difference in a single channel is what counts, so one badly matched pixel is enough to fail.
  for (size_t i = 1; i < size_t(64 * 64); ++i)
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(int(back.pixels[i * 4 + c]) - ramp.pixels[i * 4 + c]));
  EXPECT_LE(worst, 40);
  EXPECT_EQ(back.pixels[3], 0);

  EXPECT_EQ(statusOf([&] { pellgif::indexRgba(small, 1); }), GIF_E_BPP);
  // 2 x 2 pixels of 4 bytes need 16 bytes, and one is missing.
  pellgif::RgbaImage wrong{2, 2, std::vector<uint8_t>(15)};
  EXPECT_EQ(statusOf([&] { pellgif::indexRgba(wrong); }), GIF_E_FORMAT);
}

}  // namespace
