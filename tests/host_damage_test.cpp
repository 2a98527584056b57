// Tests of the host's readers on damaged files: describe stops at the
// first page that cannot be read and says which (laid to the page whose
// own data is broken, not the one the walk was looking for), a partial
// open keeps the pages before it, and a damaged page drawn again
// tolerantly leaves the screen as its disposal asks.
#include <gtest/gtest.h>

#include <cstring>

#include "gif_builder.h"
#include "host.h"
#include "pages.h"
#include "test_util.h"

namespace {

using pellgif::test::Bytes;
using pellgif::test::GifBuilder;
using pellgif::test::lzwEncode;
using pellgif::test::statusName;
using pellgif::test::TempFile;

constexpr uint16_t kSide = 8;

const std::vector<uint32_t> kColours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};

// Clear, `pixels` of one index, then a Clear whose run makes codes 6 and 7
// each other's prefix, so that the next 6 never ends: the decoder stops
// there with GIF_E_LZW.
std::vector<int> loopingCodes(int pixels, int index) {
  std::vector<int> codes = lzwEncode(2, std::vector<uint8_t>(size_t(pixels), uint8_t(index)));
  codes.pop_back();  // End
  codes.insert(codes.end(), {4, 7, 6, 6, 6, 5});
  return codes;
}

struct Layout {
  Bytes bytes;
  size_t page2 = 0, page3 = 0;  // where their blocks start
};

// Three full-screen pages of indices 1, 2 and 3 (page 2 broken when
// `brokenPage2`).
Layout threePages(bool brokenPage2) {
  GifBuilder gif;
  gif.header().screen(kSide, kSide, 0x81).colorTable(kColours);
  Layout out;
  for (int page = 1; page <= 3; ++page) {
    if (page == 2) out.page2 = gif.size();
    if (page == 3) out.page3 = gif.size();
    gif.gce(0, 10, 0).image(0, 0, kSide, kSide);
    if (page == 2 && brokenPage2)
      gif.lzwCodes(2, loopingCodes(20, 2));
    else
      gif.lzwPixels(2, std::vector<uint8_t>(size_t(kSide) * kSide, uint8_t(page)), 1);
  }
  out.bytes = gif.trailer().bytes();
  return out;
}

TEST(HostDamage, DescribeSaysWhichPageStoppedIt) {
  const Layout whole = threePages(false);
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t status;
    int pages;       // described
    int damagePage;  // 0: no damage
  };
  const Case cases[] = {
      {"the whole file", whole.bytes, GIF_OK, 3, 0},
      {"cut inside page 2's data",
       Bytes(whole.bytes.begin(), whole.bytes.begin() + long(whole.page2 + 22)), GIF_E_READ, 2, 2},
      // Page 2 ends whole; the walk to page 3 fails in its control block.
      {"cut between pages 2 and 3",
       Bytes(whole.bytes.begin(), whole.bytes.begin() + long(whole.page3 + 3)), GIF_E_READ, 2, 3},
      {"cut inside page 1's descriptor", Bytes(whole.bytes.begin(), whole.bytes.begin() + 30),
       GIF_E_READ, 0, 1},
      // Not a damaged GIF: no GIF at all.
      {"text",
       Bytes{'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F', ' ', 'a', 't', ' ', 'a', 'l', 'l'},
       GIF_E_FORMAT, 0, 0},
      // Only the first row of each page is read to describe it.
      {"a corrupt code deep in page 2", threePages(true).bytes, GIF_OK, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes);
    pellhost::FileDescription d;
    EXPECT_EQ(statusName(pellhost::describe(file.path(), d)), statusName(c.status));
    EXPECT_EQ(d.pageCount, c.pages);
    EXPECT_EQ(int(d.pages.size()), c.pages);
    ASSERT_EQ(d.damage.has_value(), c.damagePage != 0);
    if (!d.damage) continue;
    EXPECT_EQ(d.damage->page, c.damagePage);
    EXPECT_EQ(statusName(d.damage->status), statusName(c.status));
    EXPECT_GE(d.damage->offset, 0);
    EXPECT_LE(size_t(d.damage->offset), c.bytes.size());
    for (const pellhost::PageInfo& p : d.pages) EXPECT_EQ(p.totalPages, c.pages);
  }
}

TEST(HostDamage, APartialOpenKeepsThePagesBeforeTheDamage) {
  const Layout whole = threePages(false);
  // Page 2 loses its last three data bytes and its terminator.
  TempFile file(Bytes(whole.bytes.begin(), whole.bytes.begin() + long(whole.page3 - 6)));
  pellhost::PageReader refused;
  EXPECT_EQ(statusName(refused.open(file.path())), statusName(GIF_E_READ));
  pellhost::PageReader pages;
  ASSERT_EQ(pages.open(file.path(), {false, pellhost::kDefaultMaxPixels, true}), GIF_OK);
  EXPECT_EQ(pages.pageCount(), 2);
  ASSERT_TRUE(pages.file().damage);
  EXPECT_EQ(pages.file().damage->page, 2);
  pellhost::Image image;
  EXPECT_EQ(pages.load(1, image), GIF_OK);
  EXPECT_EQ(image.indices, std::vector<uint8_t>(size_t(kSide) * kSide, 1));
  EXPECT_EQ(statusName(pages.load(2, image)), statusName(GIF_E_READ));
  pellhost::LoadOptions tolerant;
  tolerant.tolerant = true;
  EXPECT_EQ(pages.load(2, image, tolerant), GIF_OK);
  EXPECT_EQ(image.indices[0], 2);
}

// The RGB of the frame's pixel (x, y).
uint32_t rgbAt(const pellhost::RgbaImage& frame, int x, int y) {
  const uint8_t* p = &frame.pixels[(size_t(y) * size_t(frame.width) + size_t(x)) * 4];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

TEST(HostDamage, ADamagedPageDrawnAgainIsRestoredAsItsDisposalAsks) {
  // Page 1 fills the screen with red; page 2 (disposal 3: restore) draws
  // green and breaks in its third row; page 3 is one blue pixel.
  GifBuilder gif;
  gif.header().screen(kSide, kSide, 0x81).colorTable(kColours);
  gif.gce(0, 10, 0).image(0, 0, kSide, kSide);
  gif.lzwPixels(2, std::vector<uint8_t>(size_t(kSide) * kSide, 1));
  gif.gce(3 << 2, 10, 0).image(0, 0, kSide, kSide).lzwCodes(2, loopingCodes(20, 2));
  gif.gce(0, 10, 0).image(kSide - 1, kSide - 1, 1, 1).lzwPixels(2, {3});
  TempFile file(gif.trailer().bytes());

  pellhost::FrameReader frames;
  ASSERT_EQ(frames.open(file.path(), {false, pellhost::kDefaultMaxPixels, true}), GIF_OK);
  pellhost::RgbaImage frame;
  ASSERT_EQ(frames.next(frame), GIF_OK);
  ASSERT_EQ(statusName(frames.next(frame)), statusName(GIF_E_LZW));
  ASSERT_EQ(frames.redrawTolerant(frame), GIF_OK);
  // The rows read are page 2's; the rest is index 0, as a tolerated
  // failure leaves it.
  for (int x = 0; x < kSide; ++x) {
    EXPECT_EQ(rgbAt(frame, x, 0), 0x00FF00u) << x;
    EXPECT_EQ(rgbAt(frame, x, 1), 0x00FF00u) << x;
    EXPECT_EQ(rgbAt(frame, x, kSide - 1), 0x000000u) << x;
  }
  // Page 2 is disposed of by restoring page 1's red, not the rows of the
  // failed first reading.
  ASSERT_EQ(frames.next(frame), GIF_OK);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      EXPECT_EQ(rgbAt(frame, x, y), x == kSide - 1 && y == kSide - 1 ? 0x0000FFu : 0xFF0000u)
          << x << "," << y;
  EXPECT_EQ(frames.next(frame), GIF_E_NOPAGE);
}

}  // namespace
