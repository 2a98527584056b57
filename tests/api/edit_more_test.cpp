// setFields against giflib on real files: after a change of delays,
// disposals and the loop count, giflib reads every page of the new file
// with the colours, transparency and position of the old one and the
// fields asked for; a file it would lose blocks of is refused unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "giflib_file.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace fs = std::filesystem;
using pellgif::test::GiflibFile;
using pellgif::test::TempFile;

namespace {

// The colour of every pixel of image `i` as giflib reads it, with 0 for
// transparent pixels.
std::vector<uint32_t> colours(const GifFileType* gif, int i) {
  const SavedImage& image = gif->SavedImages[i];
  // A page's own colour table takes precedence over the screen's; map stays null when the file has
  // neither.
  const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
  GraphicsControlBlock gcb{};
  // No pixel index equals -1, so a page without a transparent colour loses no pixels to the test
  // below.
  gcb.TransparentColor = -1;
  DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif), i, &gcb);
  std::vector<uint32_t> out;
  const size_t count = size_t(image.ImageDesc.Width) * size_t(image.ImageDesc.Height);
  for (size_t p = 0; p < count; ++p) {
    const int index = image.RasterBits[p];
    // An index past the end of the table also counts as 0, which keeps the lookup below inside
    // Colors.
    if (index == gcb.TransparentColor || !map || index >= map->ColorCount) {
      out.push_back(0);
      continue;
    }
    const GifColorType& c = map->Colors[index];
    // The top byte marks the pixel as opaque, so black is 0xFF000000 and differs from the 0 of a
    // transparent pixel; pure red is 0xFF0000FF. Comparing colours instead of indices lets two
    // pages match even if their tables are stored differently.
    out.push_back(0xFF000000u | uint32_t(c.Red) | uint32_t(c.Green) << 8 | uint32_t(c.Blue) << 16);
  }
  return out;
}

// The page's delay, disposal and transparent index as giflib reports them; a TransparentColor
// below 0 means there is none.
GraphicsControlBlock controlOf(const GifFileType* gif, int i) {
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = -1;
  DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif), i, &gcb);
  return gcb;
}

struct Case {
  const char* file;
  bool refused;  // holds blocks a rewrite would lose
};

const Case kCases[] = {
    {"giflib/pic/fire.gif", false},
    {"wuffs/muybridge.gif", false},
    {"gif-test-suite/depth3.gif", false},
    {"go-image/video-001.5bpp.gif", false},
    {"giflib/pic/treescap-interlaced.gif", false},
    {"giflib/pic/welcome2.gif", true},
    {"gif-test-suite/plain-text.gif", true},
};

}  // namespace

// Each file is changed in a temporary copy, and the untouched corpus file serves as the reference.
// Only page 1 is named in the request, so the later pages show that nothing else moved.
TEST(SetFields, ChangesOnlyWhatItIsAskedAsGiflibReadsIt) {
  const fs::path corpus = pellgif::test::corpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (const Case& c : kCases) {
    const fs::path original = corpus / c.file;
    if (!fs::exists(original)) continue;
    SCOPED_TRACE(c.file);
    ++compared;
    TempFile copy(pellgif::test::readFileBytes(original));
    const std::vector<uint8_t> before = copy.read();
    pellgif::FieldChanges changes;
    changes.pages = {1};
    // In milliseconds, while GIF stores hundredths of a second: 74 comes back from giflib as
    // DelayTime 7.
    changes.delay = 74;
    changes.disposal = 2;
    changes.changeLoop = true;
    changes.loop = 3;
    if (c.refused) {
      try {
        pellgif::setFields(copy.path(), changes);
        // Reached only if nothing was thrown. The failure is recorded without leaving the test, so
        // the bytes are still compared below.
        ADD_FAILURE() << "not refused";
      } catch (const pellgif::Error& e) {
        EXPECT_EQ(e.status(), GIF_E_FORMAT);
      }
      EXPECT_EQ(copy.read(), before);
      continue;
    }
    const std::optional<std::string> closing = pellgif::describe(original).closingComment;
    pellgif::setFields(copy.path(), changes);
    GiflibFile old(original), fresh(copy.path());
    ASSERT_NE(old.gif, nullptr);
    ASSERT_NE(fresh.gif, nullptr);
    ASSERT_EQ(fresh.gif->ImageCount, old.gif->ImageCount);
    EXPECT_EQ(fresh.gif->SWidth, old.gif->SWidth);
    EXPECT_EQ(fresh.gif->SHeight, old.gif->SHeight);
    for (int i = 0; i < old.gif->ImageCount; ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const GifImageDesc& a = old.gif->SavedImages[i].ImageDesc;
      const GifImageDesc& b = fresh.gif->SavedImages[i].ImageDesc;
      EXPECT_EQ(std::vector<int>({a.Left, a.Top, a.Width, a.Height, a.Interlace}),
                std::vector<int>({b.Left, b.Top, b.Width, b.Height, b.Interlace}));
      EXPECT_EQ(colours(fresh.gif, i), colours(old.gif, i));
      const GraphicsControlBlock was = controlOf(old.gif, i), now = controlOf(fresh.gif, i);
      // Images count from 0 here, so i == 0 is page 1, the one page asked for.
      EXPECT_EQ(now.DelayTime, i == 0 ? 7 : was.DelayTime);
      EXPECT_EQ(now.DisposalMode, i == 0 ? 2 : was.DisposalMode);
      // Only the presence of a transparent index is compared; which pixels it hides is covered by
      // the colours above.
      EXPECT_EQ(now.TransparentColor >= 0, was.TransparentColor >= 0);
    }
    const pellgif::FileInfo d = pellgif::describe(copy.path());
    EXPECT_EQ(d.loopCount, std::optional<int>(3));
    EXPECT_EQ(d.closingComment, closing);
  }
  // A corpus that lacks one of the listed files fails here, whereas no corpus at all skips the
  // test.
  EXPECT_EQ(compared, int(std::size(kCases)));
}

TEST(SetFields, RefusesValuesOutOfRangeAndPagesPastTheLast) {
  pellgif::Page page;
  page.width = page.height = 2;
  page.indices = {0, 1, 1, 0};
  page.palette = {{0, 0, 0}, {255, 255, 255}};
  TempFile file;
  pellgif::writeAnimation(file.path(), std::vector<pellgif::Page>{page, page});
  const std::vector<uint8_t> before = file.read();
  const auto refused = [&](pellgif::FieldChanges changes, int32_t status) {
    try {
      pellgif::setFields(file.path(), changes);
      ADD_FAILURE() << "not refused";
    } catch (const pellgif::Error& e) {
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_EQ(file.read(), before);
  };
  // An empty optional leaves that field out of the request, so each call below has one bad value.
  const auto with = [](std::vector<int> pages, std::optional<int> delay,
                       std::optional<int> disposal) {
    pellgif::FieldChanges changes;
    changes.pages = std::move(pages);
    changes.delay = delay;
    changes.disposal = disposal;
    return changes;
  };
  refused(with({}, -1, {}), GIF_E_FORMAT);
  // One past the largest delay the 16-bit field holds: 65535 hundredths are 655350 ms.
  refused(with({}, 655351, {}), GIF_E_FORMAT);
  // Disposal has three bits, so 7 is the largest value that fits.
  refused(with({}, {}, 8), GIF_E_FORMAT);
  // Pages count from 1 and the file has two, so 3 and 0 fall just outside either end.
  refused(with({3}, 10, {}), GIF_E_NOPAGE);
  refused(with({0}, 10, {}), GIF_E_NOPAGE);
  EXPECT_EQ(fs::directory_entry(file.path()).exists(), true);
  // The file is alone in its directory, so the refused calls left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.path().parent_path()), {}), 1);
}
