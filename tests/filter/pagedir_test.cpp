// The page directory: page byte ranges, page deletion in place, and the
// insert and replace that fltSave runs after adding a page, checked by
// comparing every other page's bytes before and after and by decoding the
// result with giflib.
#include "pagedir.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "host.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// A file in pieces: what precedes page 1, the pages, what follows.
struct Pieces {
  Bytes front;
  std::vector<Bytes> pages;
  Bytes back = {0x3B};
  Bytes join(const std::vector<int>& order) const {
    Bytes out = front;
    for (int p : order) out.insert(out.end(), pages[size_t(p)].begin(), pages[size_t(p)].end());
    out.insert(out.end(), back.begin(), back.end());
    return out;
  }
};

Bytes page(uint8_t value, const char* comment = nullptr) {
  GifBuilder g;
  if (comment) g.comment(comment);
  return g.gce(0, value, 0).image(0, 0, 2, 2).lzwPixels(2, {value, value, 0, 1}).bytes();
}

// A global table of 2^globalBits entries, a looping block and three pages;
// a comment opens page 2.
Pieces threePages(int globalBits = 2) {
  Pieces p;
  p.front = GifBuilder()
                .header()
                .screen(2, 2, uint8_t(0x80 | (globalBits - 1)))
                .colorTable(globalBits)
                .loop(0)
                .bytes();
  p.pages = {page(1), page(2, "on page two"), page(3)};
  return p;
}

Bytes slice(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + long(std::min(n, b.size())));
}

// The number of images giflib reads from the file, -1 when it fails; with
// `frames`, their indices too.
int frameCount(const std::filesystem::path& path, std::vector<Bytes>* frames = nullptr) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return -1;
  const int slurp = DGifSlurp(gif);
  const int count = slurp == GIF_OK ? gif->ImageCount : -1;
  for (int i = 0; frames && i < count; ++i) {
    const SavedImage& im = gif->SavedImages[i];
    frames->emplace_back(im.RasterBits,
                         im.RasterBits + size_t(im.ImageDesc.Width) * size_t(im.ImageDesc.Height));
  }
  DGifCloseFile(gif, &error);
  return count;
}

TEST(PageDirectory, LocatePage) {
  const Pieces p = threePages();
  Bytes noTrailer = p.join({0, 1, 2});
  noTrailer.pop_back();
  Bytes extensionsAtEnd = p.join({0, 1, 2});
  extensionsAtEnd.pop_back();
  const Bytes tail = GifBuilder().comment("late").trailer().bytes();
  extensionsAtEnd.insert(extensionsAtEnd.end(), tail.begin(), tail.end());
  const int32_t f = int32_t(p.front.size());
  const int32_t s1 = int32_t(p.pages[0].size()), s2 = int32_t(p.pages[1].size()),
                s3 = int32_t(p.pages[2].size());
  struct Case {
    const char* name;
    Bytes file;
    int32_t page;
    int32_t found, first, last;
  };
  const std::vector<Case> cases = {
      {"page 1 after the looping block", p.join({0, 1, 2}), 1, 1, f, f + s1 - 1},
      {"page 2 holds its comment", p.join({0, 1, 2}), 2, 1, f + s1, f + s1 + s2 - 1},
      {"last page", p.join({0, 1, 2}), kLastPage, 1, f + s1 + s2, f + s1 + s2 + s3 - 1},
      {"last page without a trailer", noTrailer, kLastPage, 1, f + s1 + s2, f + s1 + s2 + s3 - 1},
      {"last page takes the extensions after it", extensionsAtEnd, kLastPage, 1, f + s1 + s2,
       f + s1 + s2 + s3 + int32_t(tail.size()) - 2},
      {"page 3 asked by number stops at its data", extensionsAtEnd, 3, 1, f + s1 + s2,
       f + s1 + s2 + s3 - 1},
      {"page 4 of 3", p.join({0, 1, 2}), 4, 0, 0, 0},
      {"page 0", p.join({0, 1, 2}), 0, 0, 0, 0},
      {"page -2", p.join({0, 1, 2}), -2, 0, 0, 0},
      {"no pages", p.join({}), kLastPage, 0, 0, 0},
      {"not a GIF", Bytes(30, 'x'), 1, 0, 0, 0},
      {"cut inside page 2", slice(p.join({0, 1, 2}), size_t(f + s1 + 5)), 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile t(c.file);
    const int32_t file = kernOpenFile(t.name(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_NE(file, -1);
    int32_t first = 0, last = 0;
    EXPECT_EQ(locatePage(file, c.page, &first, &last), c.found);
    if (c.found) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
    kernCloseFile(file);
  }
}

TEST(PageDirectory, DeletePage) {
  const Pieces p = threePages();
  // The same pages with a comment and an application block between the
  // last image and the trailer.
  Pieces late = p;
  late.back = GifBuilder().comment("late").application("XMP DataXMP", {1, 2, 3}).trailer().bytes();
  struct Case {
    const char* name;
    const Pieces& from;  // the file holds its pages 0, 1, 2
    int32_t page;
    int32_t status;
    std::vector<int> left;  // pages left, in order
    const Pieces& to;       // what the file holds around them afterwards
  };
  const std::vector<Case> cases = {
      {"page 1: the looping block stays, page 2 follows it", p, 1, GIF_OK, {1, 2}, p},
      {"page 2 goes with its comment", p, 2, GIF_OK, {0, 2}, p},
      {"page 3: the file shrinks by its length", p, 3, GIF_OK, {0, 1}, p},
      {"last page", p, kLastPage, GIF_OK, {0, 1}, p},
      {"last page takes the extensions before the trailer", late, kLastPage, GIF_OK, {0, 1}, p},
      {"page 3 by number leaves them", late, 3, GIF_OK, {0, 1}, late},
      {"page 4 of 3", p, 4, GIF_E_NOPAGE, {0, 1, 2}, p},
      {"page 0", p, 0, GIF_E_NOPAGE, {0, 1, 2}, p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile t(c.from.join({0, 1, 2}));
    DeletePageRequest request{t.name(), c.page};
    EXPECT_EQ(fltDeletePage(&request), c.status);
    EXPECT_EQ(t.read(), c.to.join(c.left));
    EXPECT_EQ(frameCount(t.path()), int(c.left.size()));
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
  // The only page: a valid GIF without images remains.
  Pieces one = threePages();
  one.pages.resize(1);
  TempFile t(one.join({0}));
  DeletePageRequest request{t.name(), 1};
  EXPECT_EQ(fltDeletePage(&request), GIF_OK);
  EXPECT_EQ(t.read(), one.join({}));
  EXPECT_EQ(fltDeletePage(nullptr), GIF_E_NULLARG);
  DeletePageRequest missing{L"/nonexistent/dir/x.gif", 1};
  EXPECT_EQ(fltDeletePage(&missing), GIF_E_CREATE);
}

// Deletes page 1 of `whole` under the fault `arm` sets; what must hold
// whatever the status: nothing allocated, no file open.
int32_t deleteUnderFault(const TempFile& t, const Bytes& whole, const std::function<void()>& arm,
                         KernCounters* counters = nullptr) {
  t.write(whole);
  DeletePageRequest request{t.name(), 1};
  int32_t status;
  {
    FaultScope scope;
    arm();
    status = fltDeletePage(&request);
    if (counters) *counters = kernCounters();
  }
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
  return status;
}

TEST(PageDirectory, DeleteUnderFaults) {
  // A page of a few KiB after page 1, so that a move through the small
  // buffer a failed allocation leaves takes several chunks.
  Pieces p = threePages();
  std::vector<uint8_t> pixels(100 * 100);
  uint32_t x = 99;
  for (auto& v : pixels) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 30);
  }
  p.pages[2] = GifBuilder().image(0, 0, 100, 100).lzwPixels(2, pixels).bytes();
  ASSERT_GT(p.pages[2].size(), 2 * size_t(1024));
  const Bytes whole = p.join({0, 1, 2});
  const Bytes deleted = p.join({1, 2});
  TempFile t;

  // Every allocation may fail: the move then works through its own small
  // buffer and gives the same bytes. The sweep runs past the calls a
  // clean delete makes.
  KernCounters clean{};
  ASSERT_EQ(deleteUnderFault(
                t, whole, [] {}, &clean),
            GIF_OK);
  ASSERT_GE(clean.allocations, 1);
  for (int64_t n = 1; n <= clean.allocations + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    EXPECT_EQ(deleteUnderFault(t, whole, [n] { kernFaultAllocation(n); }), GIF_OK);
    EXPECT_EQ(t.read(), deleted);
  }
  // The open fails: refused, the file untouched.
  EXPECT_EQ(deleteUnderFault(t, whole, [] { kernFaultOpen(1); }), GIF_E_CREATE);
  EXPECT_EQ(t.read(), whole);

  // Reads and writes cut short at every byte, with the large buffer and
  // with the small one.
  for (bool small : {false, true}) {
    for (bool reads : {true, false}) {
      SCOPED_TRACE(std::string(reads ? "reads" : "writes") + (small ? ", small buffer" : ""));
      for (int64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        const int32_t status = deleteUnderFault(t, whole, [=] {
          if (small) kernFaultAllocation(1);
          if (reads)
            kernFaultReadLimit(n);
          else
            kernFaultWriteLimit(n);
        });
        const Bytes after = t.read();
        if (status == GIF_OK) {
          ASSERT_EQ(after, deleted);
          break;
        }
        // A failed read or write is reported; a read that fails before the
        // move leaves the file whole, and the file is never cut where a
        // short read stopped.
        ASSERT_TRUE(status == GIF_E_READ || status == GIF_E_WRITE) << statusName(status);
        ASSERT_GE(after.size(), deleted.size());
        if (status == GIF_E_READ) {
          ASSERT_EQ(after, whole);
        }
        ASSERT_LT(n, int64_t(3 * whole.size()));
      }
    }
  }
}

pellhost::Image hostImage(uint8_t value) {
  pellhost::Image im;
  im.width = im.height = 2;
  im.indices = {value, 0, 1, value};
  im.palette.resize(4);
  for (int i = 0; i < 4; ++i)
    im.palette[size_t(i)] = {uint8_t(i * 60), uint8_t(i * 50), uint8_t(i * 40), 0};
  im.colorCount = 4;
  im.delay = 70;
  return im;
}

// 600 x 600 pixels of noise at 8 bits: its image data is several times
// the move buffer, so every move and copy of it takes many chunks.
pellhost::Image noiseImage() {
  pellhost::Image im;
  im.width = im.height = 600;
  im.indices.resize(600 * 600);
  uint32_t x = 12345;
  for (auto& v : im.indices) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 23);
  }
  im.palette.resize(256);
  for (int i = 0; i < 256; ++i)
    im.palette[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0};
  im.colorCount = 256;
  return im;
}

TEST(PageDirectory, InsertAndReplaceThroughSave) {
  struct Case {
    const char* name;
    pellhost::Placement placement;
    int pageNumber;
    int32_t status;
    std::vector<int> order;  // old pages around the new one (-1)
  };
  const std::vector<Case> cases = {
      {"insert at 1", pellhost::Placement::Insert, 1, GIF_OK, {-1, 0, 1, 2}},
      {"insert at 2", pellhost::Placement::Insert, 2, GIF_OK, {0, -1, 1, 2}},
      {"insert at 3", pellhost::Placement::Insert, 3, GIF_OK, {0, 1, -1, 2}},
      {"insert at 4 stays last", pellhost::Placement::Insert, 4, GIF_OK, {0, 1, 2, -1}},
      {"replace 2", pellhost::Placement::Replace, 2, GIF_OK, {0, -1, 2}},
      {"replace 1", pellhost::Placement::Replace, 1, GIF_OK, {-1, 1, 2}},
      {"replace 3", pellhost::Placement::Replace, 3, GIF_OK, {0, 1, -1}},
      {"replace 4 stays as page 4", pellhost::Placement::Replace, 4, GIF_OK, {0, 1, 2, -1}},
      {"insert at 6: stays at the end",
       pellhost::Placement::Insert,
       6,
       GIF_E_NOPAGE,
       {0, 1, 2, -1}},
      {"replace 6: stays at the end", pellhost::Placement::Replace, 6, GIF_E_NOPAGE, {0, 1, 2, -1}},
  };
  struct NewPage {
    const char* name;
    int bitsPerPixel;  // of the page and of the file's global table
    pellhost::Image image;
  };
  const std::vector<NewPage> newPages = {{"small page", 2, hostImage(3)},
                                         {"page larger than the move buffer", 8, noiseImage()}};
  for (const auto& np : newPages) {
    SCOPED_TRACE(np.name);
    const Pieces p = threePages(np.bitsPerPixel);
    const Bytes whole = p.join({0, 1, 2});
    // The new page as appended, cut out of a plain append.
    TempFile ref(whole);
    pellhost::SaveOptions append;
    append.append = true;
    append.bitsPerPixel = np.bitsPerPixel;
    ASSERT_EQ(pellhost::savePage(ref.path(), np.image, append), GIF_OK);
    const Bytes appended = ref.read();
    const Bytes newPage(appended.begin() + long(whole.size()) - 1, appended.end() - 1);
    if (np.bitsPerPixel == 8) {
      ASSERT_GT(newPage.size(), 2 * size_t(kMoveBufferBytes));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TempFile t(whole);
      pellhost::SaveOptions o;
      o.placement = c.placement;
      o.pageNumber = c.pageNumber;
      o.bitsPerPixel = np.bitsPerPixel;
      EXPECT_EQ(pellhost::savePage(t.path(), np.image, o), c.status);
      Pieces want = p;
      want.pages.push_back(newPage);
      std::vector<int> order;
      for (int k : c.order) order.push_back(k < 0 ? 3 : k);
      EXPECT_EQ(t.read(), want.join(order));
      std::vector<Bytes> frames;
      ASSERT_EQ(frameCount(t.path(), &frames), int(order.size()));
      const auto at = std::find(order.begin(), order.end(), 3) - order.begin();
      EXPECT_EQ(frames[size_t(at)], np.image.indices);
      EXPECT_EQ(filterLiveCount(), 0);
      EXPECT_EQ(kernOpenFileCount(), 0);
    }
  }
}

}  // namespace
}  // namespace pellgif::test
