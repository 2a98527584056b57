// The stream walker through fltInfo: statuses of broken streams, the page
// description, the positions in the cached GifFileState, navigation from a
// cached state, page counts, the tolerant option, and release of the state
// on every failure path under the kernel's fault injection.
#include "walker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "state.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// A fixture file opened read-only through the kernel, as the host does.
struct OpenGif {
  explicit OpenGif(const Bytes& bytes) : tmp(bytes), handle(kernOpenFile(tmp.name(), 0, 0x100)) {}
  ~OpenGif() {
    if (handle != -1) kernCloseFile(handle);
  }
  TempFile tmp;
  int32_t handle;
};

int32_t info(int32_t handle, FileOptions& options, FileInfoRecord& record, FileContext* context) {
  InfoRequest request{handle, &record, context, &options};
  return fltInfo(&request);
}

// A host's context for one file: describes pages one after the other with
// lastInfo pointing at the record the walker writes.
struct Host {
  explicit Host(int32_t h) : handle(h) { context.lastInfo = &record; }
  ~Host() { drop(); }
  int32_t describe(int32_t page) {
    context.pageNumber = page;
    options.pageNumber = page;
    return info(handle, options, record, &context);
  }
  GifFileState* state() const { return walkStateOf(&context); }
  void drop() {
    fltFreeData(context.filterData, 0);
    context.filterData = nullptr;
  }
  int32_t handle;
  FileContext context{};
  FileOptions options{};
  FileInfoRecord record{};
};

std::wstring compression(const FileInfoRecord& r) { return std::wstring(r.compression); }

// Three images of widths 1, 2 and 3, each after its own Graphic Control,
// with a looping block and comments between them. Positions recorded.
struct ThreePages {
  ThreePages() {
    b.header().screen(8, 4, 0x81, 2).colorTable(2).loop(7).comment("first");
    for (int i = 0; i < 3; ++i) {
      gce[i] = int32_t(b.size() + 2);
      b.gce(uint8_t(0x01 | (i << 2)), uint16_t(10 * (i + 1)), uint8_t(i));
      page[i] = int32_t(b.size());
      b.image(0, 0, uint16_t(i + 1), 1).lzwPixels(2, std::vector<uint8_t>(size_t(i + 1), 1));
      end[i] = int32_t(b.size());
      if (i == 0) b.comment("between");
    }
    b.trailer();
  }
  GifBuilder b;
  int32_t gce[3] = {};
  int32_t page[3] = {};
  int32_t end[3] = {};
};

TEST(Walker, StatusOfStreams) {
  const GifBuilder head = GifBuilder().header().screen(2, 2);
  auto image = [](GifBuilder b) { return b.image(0, 0, 2, 2).lzwPixels(2, {0, 1, 1, 0}); };
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t page;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"any version bytes", image(GifBuilder().header("x\x01z").screen(2, 2)).trailer().bytes(), 1,
       GIF_OK},
      {"not GIF", Bytes{'G', 'I', 'X', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, 0x3B}, 1, GIF_E_FORMAT},
      {"header cut short", Bytes{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2}, 1, GIF_E_READ},
      {"global table cut short", GifBuilder().header().screen(2, 2, 0x81).raw({1, 2, 3}).bytes(), 1,
       GIF_E_READ},
      {"trailer right after the table",
       GifBuilder().header().screen(2, 2, 0x80).colorTable(1).trailer().bytes(), 1, GIF_E_FORMAT},
      {"only extensions", GifBuilder(head).comment("c").gce(0, 0, 0).loop(0).trailer().bytes(), 1,
       GIF_E_FORMAT},
      {"only extensions, no trailer", GifBuilder(head).comment("c").gce(0, 0, 0).bytes(), 1,
       GIF_E_READ},
      {"zero byte ends the stream", image(head).byte(0).raw({0x99, 0x99}).bytes(), 5, GIF_OK},
      {"zero byte before any page", GifBuilder(head).byte(0).bytes(), 1, GIF_E_FORMAT},
      {"unknown introducer", image(head).byte(0x99).bytes(), 2, GIF_E_FORMAT},
      {"unknown introducer after the page asked for", image(head).byte(0x99).bytes(), 1, GIF_OK},
      {"no trailer after the last page", image(head).bytes(), 2, GIF_E_READ},
      {"descriptor cut short", GifBuilder(head).raw({0x2C, 0, 0, 0, 0, 2}).bytes(), 1, GIF_E_READ},
      {"image data cut short", GifBuilder(head).image(0, 0, 2, 2).raw({2, 10, 1, 2}).bytes(), 2,
       GIF_E_READ},
      {"label cut short", image(head).byte(0x21).bytes(), 2, GIF_E_READ},
      {"plain text size 11",
       GifBuilder(head).raw({0x21, 0x01, 11, 0, 0, 0, 0, 2, 0, 2, 0, 1, 1, 1, 0}).bytes(), 1,
       GIF_E_FORMAT},
      {"plain text header cut short", GifBuilder(head).raw({0x21, 0x01, 12, 0, 0, 0}).bytes(), 1,
       GIF_E_READ},
      {"application size 12", image(head).raw({0x21, 0xFF, 12}).bytes(), 2, GIF_E_FORMAT},
      {"application cut short", image(head).raw({0x21, 0xFF, 11, 'N', 'E'}).bytes(), 2, GIF_E_READ},
      {"looping sub-block size 4",
       image(GifBuilder(head).application("NETSCAPE2.0", {1, 0, 0, 0})).trailer().bytes(), 1,
       GIF_E_FORMAT},
      {"looping sub-block cut short",
       GifBuilder(head)
           .raw({0x21, 0xFF, 11})
           .raw({'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1})
           .bytes(),
       1, GIF_E_READ},
      {"other application with any data",
       image(GifBuilder(head).application("XMP DataXMP", {9, 9, 9, 9, 9})).trailer().bytes(), 1,
       GIF_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenGif f(c.bytes);
    ASSERT_NE(f.handle, -1);
    FileOptions options{};
    options.pageNumber = c.page;
    FileInfoRecord record{};
    EXPECT_EQ(statusName(info(f.handle, options, record, nullptr)), statusName(c.want));
    EXPECT_EQ(filterLiveCount(), 0);
  }
}

TEST(Walker, DescribesThePage) {
  // Global table size bits 7 without the table, image size bits 0: 8 bits.
  GifBuilder b;
  b.header().screen(300, 200, 0x07, 9).image(5, 6, 100, 10).lzwPixels(2, {0}).trailer();
  OpenGif f(b.bytes());
  FileOptions options{};
  options.hostValue1 = 0x11223344;
  options.hostValue2 = 0x55667788;
  FileInfoRecord record{};
  record.flags = GIF_INFO_INTERLACED | 0x4;  // a stale interlace bit and a host bit
  record.loopCount = -3;
  record.backgroundColor = 0xABCDEF;
  ASSERT_EQ(info(f.handle, options, record, nullptr), GIF_OK);
  EXPECT_EQ(record.format, 2);
  EXPECT_EQ(record.width, 100);
  EXPECT_EQ(record.height, 10);
  EXPECT_EQ(record.bitsPerPixel, 8);
  EXPECT_EQ(record.imageBytes, 1000u);
  EXPECT_EQ(compression(record), L"LZW-NonInterlaced");
  EXPECT_EQ(record.rowOrder, 1);
  EXPECT_EQ(record.orderFlags, 0);
  EXPECT_EQ(record.pageNumber, 1);
  EXPECT_EQ(record.flags, GIF_INFO_ALWAYS | 0x4);  // no table, no loop, interlace cleared
  EXPECT_EQ(record.loopCount, -3);
  EXPECT_EQ(record.backgroundColor, 0xABCDEFu);
  EXPECT_EQ(record.screenWidth, 300);
  EXPECT_EQ(record.screenHeight, 200);
  EXPECT_EQ(record.hostValue1, 0x11223344u);
  EXPECT_EQ(record.hostValue2, 0x55667788u);
}

TEST(Walker, DescriptionTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t bitsPerPixel;
    uint32_t imageBytes;
    const wchar_t* compression;
    bool interlaced;
  };
  const std::vector<Case> cases = {
      {"100 x 10 at 3 bits",
       GifBuilder()
           .header()
           .screen(100, 10, 0x82)
           .colorTable(3)
           .image(0, 0, 100, 10)
           .lzwPixels(3, {0})
           .trailer()
           .bytes(),
       3, 400, L"LZW-NonInterlaced", false},
      {"local table deeper than the global",
       GifBuilder()
           .header()
           .screen(4, 4, 0x80)
           .colorTable(1)
           .image(0, 0, 4, 4, 0x84)
           .colorTable(5)
           .lzwPixels(5, {0})
           .trailer()
           .bytes(),
       5, 16, L"LZW-NonInterlaced", false},
      {"interlaced",
       GifBuilder()
           .header()
           .screen(4, 4)
           .image(0, 0, 33, 2, 0x40)
           .lzwPixels(2, {0})
           .trailer()
           .bytes(),
       1, 16, L"LZW-Interlaced", true},
      {"text page",
       GifBuilder()
           .header()
           .screen(40, 20, 0x81)
           .colorTable(2)
           .plainText(1, 2, 30, 16, 8, 8, 1, 0, "Hi")
           .trailer()
           .bytes(),
       2, 128, L"NonInterlaced", false},
      {"65535 x 65535 at 8 bits",
       GifBuilder()
           .header()
           .screen(1, 1, 0x07)
           .image(0, 0, 65535, 65535)
           .lzwPixels(2, {0})
           .trailer()
           .bytes(),
       8, 65536u * 65535u, L"LZW-NonInterlaced", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenGif f(c.bytes);
    FileOptions options{};
    FileInfoRecord record{};
    ASSERT_EQ(info(f.handle, options, record, nullptr), GIF_OK);
    EXPECT_EQ(record.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(record.imageBytes, c.imageBytes);
    EXPECT_EQ(compression(record), c.compression);
    EXPECT_EQ((record.flags & GIF_INFO_INTERLACED) != 0, c.interlaced);
  }
}

TEST(Walker, GlobalPaletteAndLoop) {
  GifBuilder b;
  b.header().screen(2, 2, 0x80, 1).colorTable({0x102030, 0xA0B0C0}).loop(513, 0x77);
  b.image(0, 0, 2, 2).lzwPixels(2, {0}).trailer();
  OpenGif f(b.bytes());
  Host host(f.handle);
  ASSERT_EQ(host.describe(1), GIF_OK);
  const FileInfoRecord& r = host.record;
  EXPECT_EQ(r.flags & (GIF_INFO_GLOBAL_PALETTE | GIF_INFO_LOOP),
            GIF_INFO_GLOBAL_PALETTE | GIF_INFO_LOOP);
  EXPECT_EQ(r.loopCount, 513);
  EXPECT_EQ(r.backgroundColor, 0x01000001u);
  const PaletteEntry want[3] = {{0x30, 0x20, 0x10, 0}, {0xC0, 0xB0, 0xA0, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(std::memcmp(r.palette, want, sizeof want), 0);
  EXPECT_EQ(host.state()->loopBlockId, 0x77);
  EXPECT_EQ(host.state()->hasLoopBlock, 1);
  EXPECT_EQ(std::memcmp(host.state()->signature, "GIF89a", 6), 0);
}

TEST(Walker, OtherApplicationGivesNoLoop) {
  GifBuilder b;
  b.header().screen(2, 2).application("NETSCAPE2.1", {1, 5, 0}).application("NETSCAPE", {});
  b.image(0, 0, 2, 2).lzwPixels(2, {0}).trailer();
  OpenGif f(b.bytes());
  FileOptions options{};
  FileInfoRecord record{};
  ASSERT_EQ(info(f.handle, options, record, nullptr), GIF_OK);
  EXPECT_EQ(record.flags & GIF_INFO_LOOP, 0u);
}

TEST(Walker, PageNumbersAndTotals) {
  ThreePages p;
  OpenGif f(p.b.bytes());
  struct Case {
    int32_t asked;
    int32_t described;
    int32_t contextTotal;  // -1: not written
  };
  for (const Case c : {Case{0, 1, -1}, Case{1, 1, -1}, Case{-5, 1, -1}, Case{2, 2, -1},
                       Case{3, 3, -1}, Case{4, 3, 3}, Case{32767, 3, 3}}) {
    SCOPED_TRACE("page " + std::to_string(c.asked));
    Host host(f.handle);
    host.context.totalPages = -1;
    ASSERT_EQ(host.describe(c.asked), GIF_OK);
    EXPECT_EQ(host.record.pageNumber, c.described);
    EXPECT_EQ(host.record.width, c.described);
    EXPECT_EQ(host.context.totalPages, c.contextTotal);
    EXPECT_EQ(host.state()->pagePos, p.page[c.described - 1]);
    EXPECT_EQ(host.state()->gcePos, p.gce[c.described - 1]);
    EXPECT_EQ(host.state()->firstPagePos, p.page[0]);
    EXPECT_EQ(host.state()->firstGcePos, p.gce[0]);
    EXPECT_EQ(host.state()->dataPos, p.page[c.described - 1] + 10);
    EXPECT_EQ(host.state()->pageEndPos, 0);
  }
}

TEST(Walker, NullContextLeavesNothing) {
  ThreePages p;
  OpenGif f(p.b.bytes());
  FileOptions options{};
  options.pageNumber = 9;
  FileInfoRecord record{};
  record.totalPages = -1;
  ASSERT_EQ(info(f.handle, options, record, nullptr), GIF_OK);
  EXPECT_EQ(record.pageNumber, 3);
  EXPECT_EQ(record.totalPages, -1);
  EXPECT_EQ(filterLiveCount(), 0);
}

TEST(Walker, GraphicControlPositions) {
  // Two Graphic Controls before one page: the second one counts.
  GifBuilder two;
  two.header().screen(2, 2).gce(0, 1, 0);
  const int32_t second = int32_t(two.size() + 2);
  two.gce(1, 2, 3).image(0, 0, 2, 2).lzwPixels(2, {0});
  // Then a Graphic Control with no page after it, before the trailer.
  const Bytes trailing = GifBuilder(two).gce(0, 0, 0).trailer().bytes();
  two.trailer();
  {
    OpenGif f(two.bytes());
    Host host(f.handle);
    ASSERT_EQ(host.describe(1), GIF_OK);
    EXPECT_EQ(host.state()->gcePos, second);
  }
  {
    // Asked for the page itself, the page keeps its Graphic Control; run
    // into the trailer past the dangling one, the last page has none.
    OpenGif f(trailing);
    Host host(f.handle);
    ASSERT_EQ(host.describe(1), GIF_OK);
    EXPECT_EQ(host.state()->gcePos, second);
    host.drop();
    ASSERT_EQ(host.describe(2), GIF_OK);
    EXPECT_EQ(host.record.pageNumber, 1);
    EXPECT_EQ(host.state()->gcePos, 0);
  }
}

TEST(Walker, TextPageState) {
  GifBuilder b;
  b.header().screen(40, 20, 0x81).colorTable(2).image(0, 0, 2, 2).lzwPixels(2, {0});
  const int32_t gce = int32_t(b.size() + 2);
  b.gce(0, 5, 0);
  const int32_t text = int32_t(b.size());
  b.plainText(3, 4, 30, 16, 6, 8, 1, 2, "Hello").image(0, 0, 7, 7).lzwPixels(2, {0}).trailer();
  OpenGif f(b.bytes());
  Host host(f.handle);
  ASSERT_EQ(host.describe(2), GIF_OK);
  const GifFileState* s = host.state();
  EXPECT_EQ(s->isTextPage, 1);
  EXPECT_EQ(s->pagePos, text);
  EXPECT_EQ(s->dataPos, text + 15);
  EXPECT_EQ(s->gcePos, gce);
  EXPECT_EQ(s->imageFlags, 0);
  EXPECT_EQ(s->left, 3);
  EXPECT_EQ(s->top, 4);
  const uint8_t header[12] = {3, 0, 4, 0, 30, 0, 16, 0, 6, 8, 1, 2};
  EXPECT_EQ(std::memcmp(s->textHeader, header, 12), 0);
  EXPECT_EQ(host.record.width, 30);
  EXPECT_EQ(host.record.height, 16);
  // The text page counts: the image after it is page 3.
  ASSERT_EQ(host.describe(3), GIF_OK);
  EXPECT_EQ(host.record.width, 7);
  EXPECT_EQ(host.state()->isTextPage, 0);
}

TEST(Walker, EmptyApplicationBlockEndsAtItsSizeByte) {
  // 0x21 0xFF 0x00: the zero is the terminator; the image after it is a page.
  GifBuilder b;
  b.header().screen(4, 4).image(0, 0, 1, 1).lzwPixels(2, {0}).raw({0x21, 0xFF, 0x00});
  b.image(0, 0, 4, 4).lzwPixels(2, {0}).trailer();
  OpenGif f(b.bytes());
  Host host(f.handle);
  host.context.flags = GIF_CONTEXT_COUNT_PAGES;
  ASSERT_EQ(host.describe(2), GIF_OK);
  EXPECT_EQ(host.record.totalPages, 2);
  EXPECT_EQ(host.record.width, 4);
}

// Navigation from a cached state: each page keeps its own positions
// whatever page was described before it.
TEST(Walker, NavigationKeepsEachPagesPositions) {
  ThreePages p;
  OpenGif f(p.b.bytes());
  struct Step {
    int32_t asked;
    int32_t described;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{3, 3}, {1, 1}, {3, 3}},          // back to the first page, then forward again
      {{1, 1}, {2, 2}, {1, 1}, {3, 3}},  // re-reads the cached page on the way forward
      {{3, 3}, {4, 3}, {3, 3}, {1, 1}},  // past the last page and back
      {{2, 2}, {2, 2}, {0, 1}, {9, 3}},
  };
  for (const auto& steps : sequences) {
    Host host(f.handle);
    std::string trace;
    for (const Step& st : steps) {
      trace += std::to_string(st.asked) + " ";
      SCOPED_TRACE("pages asked: " + trace);
      ASSERT_EQ(host.describe(st.asked), GIF_OK);
      EXPECT_EQ(host.record.pageNumber, st.described);
      EXPECT_EQ(host.record.width, st.described);
      const GifFileState* s = host.state();
      EXPECT_EQ(s->pagePos, p.page[st.described - 1]);
      EXPECT_EQ(s->gcePos, p.gce[st.described - 1]);
      EXPECT_EQ(s->firstPagePos, p.page[0]);
      EXPECT_EQ(s->firstGcePos, p.gce[0]);
      EXPECT_EQ(host.record.flags & GIF_INFO_LOOP, GIF_INFO_LOOP);
    }
  }
}

TEST(Walker, SamePageAgainReadsNothing) {
  ThreePages p;
  OpenGif f(p.b.bytes());
  Host host(f.handle);
  ASSERT_EQ(host.describe(3), GIF_OK);
  const GifFileState* before = host.state();
  FaultScope faults;
  kernFaultReadLimit(0);  // any read would come up short
  ASSERT_EQ(host.describe(3), GIF_OK);
  EXPECT_EQ(host.state(), before);
  EXPECT_EQ(kernCounters().readCalls, 0);
  EXPECT_EQ(host.record.width, 3);
}

TEST(Walker, NextPageFromTheEndOfALoadedPage) {
  ThreePages p;
  // Bytes between page 1's end and page 2 are read: a Graphic Control there
  // belongs to page 2. Make the walk from pagePos impossible by breaking
  // page 1's descriptor region after the state was made: the walk must
  // start at pageEndPos.
  OpenGif f(p.b.bytes());
  Host host(f.handle);
  ASSERT_EQ(host.describe(1), GIF_OK);
  host.state()->pageEndPos = p.end[0];
  host.state()->pagePos = 1;  // would read garbage if used
  ASSERT_EQ(host.describe(2), GIF_OK);
  EXPECT_EQ(host.record.width, 2);
  EXPECT_EQ(host.state()->pagePos, p.page[1]);
  EXPECT_EQ(host.state()->gcePos, p.gce[1]);
  EXPECT_EQ(host.state()->pageEndPos, 0);
}

// The page described is always options.pageNumber; the context's page
// number does not steer navigation, so the cached state stands at the page
// described.
TEST(Walker, OptionsPageNumberRules) {
  ThreePages p;
  OpenGif f(p.b.bytes());
  struct Case {
    int32_t first;
    int32_t contextPage;
    int32_t optionsPage;
  };
  for (const Case c : {Case{1, 1, 3}, Case{3, 3, 1}, Case{1, 2, 3}, Case{2, 1, 2}, Case{2, 3, 2}}) {
    SCOPED_TRACE("cached " + std::to_string(c.first) + ", context " +
                 std::to_string(c.contextPage) + ", options " + std::to_string(c.optionsPage));
    Host host(f.handle);
    ASSERT_EQ(host.describe(c.first), GIF_OK);
    host.context.pageNumber = c.contextPage;
    host.options.pageNumber = c.optionsPage;
    ASSERT_EQ(info(f.handle, host.options, host.record, &host.context), GIF_OK);
    EXPECT_EQ(host.record.pageNumber, c.optionsPage);
    EXPECT_EQ(host.record.width, c.optionsPage);
    EXPECT_EQ(host.state()->pagePos, p.page[c.optionsPage - 1]);
    EXPECT_EQ(host.state()->gcePos, p.gce[c.optionsPage - 1]);
  }
}

TEST(Walker, PageCountWithTheLastInfoRecord) {
  // lastInfo is the record the count writes into: the cached page must be
  // taken before, or the state of page 1 would be described as page 3.
  ThreePages p;
  OpenGif f(p.b.bytes());
  for (int32_t asked : {1, 2, 3, 4}) {
    SCOPED_TRACE("page " + std::to_string(asked));
    Host host(f.handle);
    ASSERT_EQ(host.describe(1), GIF_OK);
    host.context.flags = GIF_CONTEXT_COUNT_PAGES;
    host.options.pageNumber = 4;  // the count walk must not lean on it
    ASSERT_EQ(host.describe(asked), GIF_OK);
    const int32_t want = std::min(asked, 3);
    EXPECT_EQ(host.record.totalPages, 3);
    EXPECT_EQ(host.record.pageNumber, want);
    EXPECT_EQ(host.record.width, want);
    EXPECT_EQ(host.state()->pagePos, p.page[want - 1]);
    EXPECT_EQ(host.state()->gcePos, p.gce[want - 1]);
    EXPECT_EQ(host.options.pageNumber, asked);
  }
}

TEST(Walker, PageCountStopsAt32767) {
  GifBuilder b;
  b.header().screen(1, 1);
  for (int i = 0; i < 32768; ++i) b.raw({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 0});
  b.trailer();
  OpenGif f(b.bytes());
  Host host(f.handle);
  host.context.flags = GIF_CONTEXT_COUNT_PAGES;
  ASSERT_EQ(host.describe(1), GIF_OK);
  EXPECT_EQ(host.record.totalPages, 32767);
  EXPECT_EQ(host.record.pageNumber, 1);
}

TEST(Walker, TolerantOption) {
  ThreePages p;
  Bytes cut = p.b.bytes();
  cut.resize(size_t(p.end[1]) - 3);  // inside page 2's data
  OpenGif f(cut);
  for (bool count : {false, true}) {
    SCOPED_TRACE(count ? "with a page count" : "without a page count");
    Host host(f.handle);
    host.options.flags = GIF_OPT_TOLERANT;
    host.context.flags = count ? GIF_CONTEXT_COUNT_PAGES : 0;
    // Page 1 lies before the damage and is described.
    ASSERT_EQ(host.describe(1), GIF_OK);
    EXPECT_EQ(host.record.width, 1);
    ASSERT_NE(host.state(), nullptr);
    if (count) {
      EXPECT_EQ(host.record.totalPages, 2);  // the pages met before the damage
    }
    host.drop();
    // Page 3 lies after it: success without a state.
    EXPECT_EQ(host.describe(3), GIF_OK);
    EXPECT_EQ(host.state(), nullptr);
    EXPECT_EQ(filterLiveCount(), 0);
    // Without the option the same walk fails.
    host.options.flags = 0;
    EXPECT_EQ(host.describe(3), GIF_E_READ);
    EXPECT_EQ(host.state(), nullptr);
  }
  // A stream that is no GIF fails even under the option.
  OpenGif bad(Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Host host(bad.handle);
  host.options.flags = GIF_OPT_TOLERANT;
  host.context.flags = GIF_CONTEXT_COUNT_PAGES;
  EXPECT_EQ(host.describe(1), GIF_E_FORMAT);
  EXPECT_EQ(host.state(), nullptr);
}

TEST(Walker, FailedNavigationReleasesTheCachedState) {
  ThreePages p;
  TempFile tmp(p.b.bytes());
  Host host(kernOpenFile(tmp.name(), 0, 0x100));
  ASSERT_EQ(host.describe(1), GIF_OK);
  // The file changes under the cached state: page 3 is gone.
  Bytes cut = p.b.bytes();
  cut.resize(size_t(p.page[2]) + 4);
  kernCloseFile(host.handle);
  tmp.write(cut);
  host.handle = kernOpenFile(tmp.name(), 0, 0x100);
  EXPECT_EQ(host.describe(3), GIF_E_READ);
  EXPECT_EQ(host.state(), nullptr);
  EXPECT_EQ(filterLiveCount(), 0);
  kernCloseFile(host.handle);
}

TEST(Walker, NullArguments) {
  EXPECT_EQ(fltInfo(nullptr), GIF_E_NULLARG);
  FileOptions options{};
  FileInfoRecord record{};
  InfoRequest noInfo{-1, nullptr, nullptr, &options};
  InfoRequest noOptions{-1, &record, nullptr, nullptr};
  EXPECT_EQ(fltInfo(&noInfo), GIF_E_NULLARG);
  EXPECT_EQ(fltInfo(&noOptions), GIF_E_NULLARG);
}

TEST(Walker, FreeData) {
  ThreePages p;
  OpenGif f(p.b.bytes());
  Host host(f.handle);
  ASSERT_EQ(host.describe(1), GIF_OK);
  EXPECT_EQ(filterLiveCount(), 1);
  EXPECT_EQ(fltFreeData(nullptr, 0), GIF_OK);
  EXPECT_EQ(fltFreeData(host.context.filterData, 1), GIF_OK);
  EXPECT_EQ(filterLiveCount(), 1);
  EXPECT_EQ(fltFreeData(host.context.filterData, 0), GIF_OK);
  host.context.filterData = nullptr;
  EXPECT_EQ(filterLiveCount(), 0);
}

// A file of some hundred kilobytes: images and text pages, each after a
// Graphic Control, with comments of many lengths between them, so that
// blocks, sub-blocks and the looping block fall across the walker's reads
// wherever they may. Positions recorded.
struct ManyPages {
  ManyPages() {
    b.header().screen(64, 64, 0x87).colorTable(8);
    for (int i = 0; i < kPages; ++i) {
      if (i == 97) b.loop(5, 0x42);
      b.comment(std::string(size_t(i * 997 % 1500), char('a' + i % 26)), 1 + i % 255);
      gce.push_back(int32_t(b.size() + 2));
      b.gce(0, uint16_t(i), 0);
      page.push_back(int32_t(b.size()));
      if (i % 7 == 3) {
        data.push_back(page.back() + 15);
        b.plainText(0, 0, uint16_t(8 + i), 8, 8, 8, 1, 0, "text");
      } else {
        data.push_back(page.back() + 10);
        const uint8_t flags = i % 5 == 0 ? 0x85 : 0;
        b.image(0, 0, uint16_t(1 + i), 1, flags);
        if (flags) b.colorTable(6);
        b.lzwPixels(2, std::vector<uint8_t>(size_t(1 + i), 1));
      }
    }
    b.trailer();
  }
  static constexpr int kPages = 300;
  GifBuilder b;
  std::vector<int32_t> gce, page, data;
};

// A page count reads the file once: the walk to page 1 that follows it
// finds its bytes among those the count read. Pages further on, and a
// page 1 behind a long comment, are found as well, and every walk leaves
// the file where a walk of its own would.
TEST(Walker, PageCountReadsTheFileOnce) {
  for (size_t lead : {size_t(0), size_t(9000)}) {
    SCOPED_TRACE("a comment of " + std::to_string(lead) + " bytes before page 1");
    GifBuilder b;
    b.header().screen(64, 64, 0x87).colorTable(8).comment(std::string(lead, 'c'));
    std::vector<int32_t> data;
    for (int i = 0; i < 400; ++i) {
      b.gce(0, uint16_t(i), 0);
      data.push_back(int32_t(b.size()) + 10);
      b.image(0, 0, 16, 16);
      std::vector<uint8_t> pixels(256);
      for (size_t k = 0; k < pixels.size(); ++k)
        pixels[k] = uint8_t((k * k * 7 + k * 13 + size_t(i)) >> 2);
      b.lzwPixels(8, pixels);
    }
    b.trailer();
    ASSERT_GT(b.size(), size_t(65536));
    OpenGif f(b.bytes());
    for (int32_t page : {1, 2, 400}) {
      Host host(f.handle);
      host.context.flags = GIF_CONTEXT_COUNT_PAGES;
      FaultScope faults;
      ASSERT_EQ(host.describe(page), GIF_OK);
      EXPECT_EQ(host.record.totalPages, 400);
      EXPECT_EQ(host.record.pageNumber, page);
      EXPECT_EQ(filePosition(f.handle), data[size_t(page - 1)]);
      if (page == 1 && lead == 0) {
        EXPECT_LE(kernCounters().bytesRead, int64_t(b.size()));
      }
    }
  }
}

// Every page of the large file from a fresh context with a page count,
// with each of the first allocations failing in turn (the walker may fall
// back to a smaller read buffer): the same positions, or GIF_E_NOMEM and
// nothing kept.
TEST(Walker, LargeFilePositions) {
  ManyPages p;
  ASSERT_GT(p.b.size(), size_t(3) * 65536);
  OpenGif f(p.b.bytes());
  for (int32_t k = 1; k <= ManyPages::kPages; ++k) {
    for (int64_t fail = 0; fail <= 4; ++fail) {
      SCOPED_TRACE("page " + std::to_string(k) + ", allocation fault " + std::to_string(fail));
      Host host(f.handle);
      host.context.flags = GIF_CONTEXT_COUNT_PAGES;
      int32_t status;
      {
        FaultScope faults;
        kernFaultAllocation(fail);
        status = host.describe(k);
      }
      if (status == GIF_E_NOMEM) {
        EXPECT_NE(fail, 0);
        EXPECT_EQ(host.state(), nullptr);
        EXPECT_EQ(filterLiveCount(), 0);
        continue;
      }
      ASSERT_EQ(status, GIF_OK);
      const GifFileState* s = host.state();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(host.record.pageNumber, k);
      EXPECT_EQ(host.record.totalPages, ManyPages::kPages);
      EXPECT_EQ(s->pagePos, p.page[k - 1]);
      EXPECT_EQ(s->dataPos, p.data[k - 1]);
      EXPECT_EQ(s->gcePos, p.gce[k - 1]);
      EXPECT_EQ(s->firstPagePos, p.page[0]);
      EXPECT_EQ(s->firstGcePos, p.gce[0]);
      EXPECT_EQ(s->isTextPage, (k - 1) % 7 == 3 ? 1 : 0);
      EXPECT_EQ(host.record.width, (k - 1) % 7 == 3 ? 8 + k - 1 : k);
      EXPECT_EQ(s->hasLoopBlock, k > 97 ? 1 : 0);
      EXPECT_EQ(s->loopBlockId, k > 97 ? 0x42 : 0);
      EXPECT_EQ(filePosition(f.handle), p.data[k - 1]);
      EXPECT_EQ(filterLiveCount(), 1);
      if (HasFailure()) return;
    }
  }
  // Navigation page by page and back again keeps each page's positions.
  Host host(f.handle);
  for (int32_t k : {1, 2, 3, 150, 151, 300, 299, 4, 200}) {
    SCOPED_TRACE("navigation to page " + std::to_string(k));
    ASSERT_EQ(host.describe(k), GIF_OK);
    EXPECT_EQ(host.state()->pagePos, p.page[k - 1]);
    EXPECT_EQ(host.state()->gcePos, p.gce[k - 1]);
    EXPECT_EQ(host.state()->dataPos, p.data[k - 1]);
  }
}

// The large file cut short anywhere: a page count fails with GIF_E_READ
// and keeps nothing; tolerated, the first page is still described when it
// lies before the cut. The last page whose descriptor lies before the cut
// is found without a count. Reads cut short by the kernel give either the
// page or GIF_E_READ, never anything else.
TEST(Walker, LargeFileCutShort) {
  ManyPages p;
  const int64_t size = int64_t(p.b.size());
  for (int64_t cut : {int64_t(13), int64_t(600), int64_t(65536), int64_t(65536 + 511),
                      int64_t(3 * 65536 + 100), size / 2, size - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    OpenGif f(Bytes(p.b.bytes().begin(), p.b.bytes().begin() + cut));
    int32_t last = 0;  // pages whose descriptor lies before the cut
    while (last < ManyPages::kPages && p.data[size_t(last)] <= cut) ++last;
    for (uint32_t flags : {0u, uint32_t(GIF_OPT_TOLERANT)}) {
      Host host(f.handle);
      host.options.flags = flags;
      host.context.flags = GIF_CONTEXT_COUNT_PAGES;
      const int32_t status = host.describe(1);
      EXPECT_EQ(status, flags ? GIF_OK : GIF_E_READ) << statusName(status);
      if (flags && last > 0) {
        ASSERT_NE(host.state(), nullptr);
        EXPECT_EQ(host.state()->pagePos, p.page[0]);
      } else {
        EXPECT_EQ(host.state(), nullptr);
        EXPECT_EQ(filterLiveCount(), 0);
      }
    }
    if (last == 0) continue;
    Host host(f.handle);
    ASSERT_EQ(host.describe(last), GIF_OK);
    EXPECT_EQ(host.state()->pagePos, p.page[size_t(last - 1)]);
    EXPECT_EQ(host.state()->dataPos, p.data[size_t(last - 1)]);
  }
  OpenGif f(p.b.bytes());
  for (int64_t limit : {int64_t(600), int64_t(65536 + 511), size / 2}) {
    SCOPED_TRACE("read limit " + std::to_string(limit));
    Host host(f.handle);
    host.context.flags = GIF_CONTEXT_COUNT_PAGES;
    int32_t status;
    {
      FaultScope faults;
      kernFaultReadLimit(limit);
      status = host.describe(ManyPages::kPages);
    }
    if (status == GIF_OK) {
      EXPECT_EQ(host.state()->pagePos, p.page.back());
    } else {
      EXPECT_EQ(status, GIF_E_READ) << statusName(status);
      EXPECT_EQ(host.state(), nullptr);
      EXPECT_EQ(filterLiveCount(), 0);
    }
  }
}

// Every block of a small run of pages placed across the walker's first
// and second reads in turn, by a leading comment of every length near
// those places: the same palette, loop count, dimensions and positions.
TEST(Walker, BlocksAcrossReads) {
  std::vector<uint32_t> rgb(256);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint32_t(i * 0x010307u) & 0xFFFFFFu;
  for (int32_t base : {400, 512 + 65536}) {
    for (int32_t lead = base - 80; lead <= base + 8; ++lead) {
      SCOPED_TRACE("leading comment of " + std::to_string(lead) + " bytes");
      GifBuilder b;
      b.header().screen(9, 9, 0x87).colorTable(rgb).comment(std::string(size_t(lead), 'c'));
      b.loop(513, 7);
      const int32_t gce1 = int32_t(b.size() + 2);
      b.gce(0, 1, 0);
      const int32_t page1 = int32_t(b.size());
      b.image(0, 0, 5, 6, 0x80).colorTable(1).lzwPixels(2, std::vector<uint8_t>(30, 1));
      const int32_t gce2 = int32_t(b.size() + 2);
      b.gce(0, 2, 0);
      const int32_t page2 = int32_t(b.size());
      b.plainText(1, 2, 33, 44, 8, 8, 1, 0, "text");
      const int32_t page3 = int32_t(b.size());
      b.image(0, 0, 7, 8).lzwPixels(2, std::vector<uint8_t>(56, 0)).trailer();
      OpenGif f(b.bytes());
      const struct {
        int32_t page, pagePos, dataPos, gcePos, width, height;
      } cases[] = {
          {1, page1, page1 + 10, gce1, 5, 6},
          {2, page2, page2 + 15, gce2, 33, 44},
          {3, page3, page3 + 10, 0, 7, 8},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page));
        Host host(f.handle);
        host.context.flags = GIF_CONTEXT_COUNT_PAGES;
        ASSERT_EQ(host.describe(c.page), GIF_OK);
        const GifFileState* s = host.state();
        EXPECT_EQ(host.record.totalPages, 3);
        EXPECT_EQ(s->pagePos, c.pagePos);
        EXPECT_EQ(s->dataPos, c.dataPos);
        EXPECT_EQ(s->gcePos, c.gcePos);
        EXPECT_EQ(host.record.width, uint32_t(c.width));
        EXPECT_EQ(host.record.height, uint32_t(c.height));
        EXPECT_EQ(host.record.loopCount, 513);
        EXPECT_EQ(s->loopBlockId, 7);
        for (size_t i = 0; i < rgb.size(); ++i) {
          const PaletteEntry& e = host.record.palette[i];
          ASSERT_EQ(uint32_t(e.red << 16 | e.green << 8 | e.blue), rgb[i]) << "entry " << i;
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Every allocation and every read cut short, on fresh and cached walks
// with and without a count and the tolerant option: the documented status,
// a state only after success, nothing else left allocated.
TEST(Walker, FaultInjection) {
  GifBuilder b;
  b.header().screen(8, 8, 0x81).colorTable(2).loop(2).comment("c").gce(1, 2, 3);
  b.image(0, 0, 2, 2).lzwPixels(2, {0, 1, 1, 0}).plainText(0, 0, 8, 8, 8, 8, 1, 0, "x");
  b.gce(0, 0, 0).image(0, 0, 3, 3, 0x81).colorTable(2).lzwPixels(2, std::vector<uint8_t>(9, 1));
  b.trailer();
  OpenGif f(b.bytes());
  const int32_t opened = kernOpenFileCount();
  struct Mode {
    const char* name;
    uint32_t optionFlags;
    uint32_t contextFlags;
    int32_t cachedPage;  // 0: fresh context
    int32_t page;
  };
  const Mode modes[] = {
      {"fresh", 0, 0, 0, 3},
      {"fresh, count", 0, GIF_CONTEXT_COUNT_PAGES, 0, 2},
      {"fresh, tolerant", GIF_OPT_TOLERANT, 0, 0, 3},
      {"fresh, count, tolerant", GIF_OPT_TOLERANT, GIF_CONTEXT_COUNT_PAGES, 0, 2},
      {"back from page 3", 0, 0, 3, 1},
      {"on from page 1", 0, 0, 1, 3},
      {"on from page 1, count, tolerant", GIF_OPT_TOLERANT, GIF_CONTEXT_COUNT_PAGES, 1, 3},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    for (int kind = 0; kind < 2; ++kind) {
      for (int64_t n = kind == 0 ? 1 : 0;; ++n) {
        SCOPED_TRACE((kind == 0 ? "allocation " : "read limit ") + std::to_string(n));
        Host host(f.handle);
        if (m.cachedPage) {
          ASSERT_EQ(host.describe(m.cachedPage), GIF_OK);
        }
        host.options.flags = m.optionFlags;
        host.context.flags = m.contextFlags;
        int32_t status;
        bool reached;  // the fault fell inside the walk
        {
          FaultScope faults;
          if (kind == 0)
            kernFaultAllocation(n);
          else
            kernFaultReadLimit(n);
          status = host.describe(m.page);
          reached = kind == 0 ? kernCounters().allocations >= n : kernCounters().bytesRead >= n;
        }
        const bool tolerant = m.optionFlags & GIF_OPT_TOLERANT;
        if (status == GIF_OK && host.state()) {
          EXPECT_EQ(host.record.pageNumber, m.page);
          EXPECT_EQ(filterLiveCount(), 1);
        } else if (status == GIF_OK) {
          EXPECT_TRUE(tolerant);
          EXPECT_EQ(filterLiveCount(), 0);
        } else {
          EXPECT_EQ(status, kind == 0 ? GIF_E_NOMEM : GIF_E_READ) << statusName(status);
          EXPECT_EQ(host.state(), nullptr);
          EXPECT_EQ(filterLiveCount(), 0);
        }
        EXPECT_EQ(kernOpenFileCount(), opened);
        if (HasFailure()) return;
        if (!reached) break;
      }
    }
  }
}

}  // namespace
}  // namespace pellgif::test
