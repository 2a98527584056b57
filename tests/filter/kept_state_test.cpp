// Tests of work over every page of a file: the state kept across pages
// (GIF_CONTEXT_KEEP_STATE) against the plain calling order, what it reads
// and what it leaves behind under faults; the kept append against plain
// appends, also when the file changes between two appends; and the four
// walks of the block stream (walker, append check, page directory,
// comment lookup) agreeing on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "blocks.h"
#include "comment.h"
#include "gif_builder.h"
#include "inner.h"
#include "pagedir.h"
#include "plaintext.h"
#include "save.h"
#include "state.h"
#include "test_util.h"
#include "walker.h"

namespace {

using pellgif::test::Bytes;
using pellgif::test::FaultScope;
using pellgif::test::filterLiveCount;
using pellgif::test::GifBuilder;
using pellgif::test::statusName;
using pellgif::test::TempFile;

// Five pages of every kind a load handles differently: a page with a
// Graphic Control Extension, an interlaced page with a local table (its
// rows replayed from the bitmap's storage), a text page (the state is kept
// after it even without the flag), a page after a comment, and a page
// whose data ends before its last row.
Bytes mixedFile() {
  std::vector<uint8_t> pixels(64);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 5) % 4);
  return GifBuilder()
      .header()
      .screen(8, 8, 0x81)
      .colorTable(2)
      .loop(0)
      .gce(0x05, 7, 2)
      .image(0, 0, 8, 8)
      .lzwPixels(2, pixels, 7)
      .image(1, 1, 4, 4, 0x40 | 0x80 | 1)
      .colorTable(2)
      .lzwPixels(2, {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 1, 1, 2, 2, 3, 3})
      .gce(0x08, 0, 0)
      .plainText(0, 0, 8, 8, 8, 8, 1, 0, "Hi")
      .comment("between")
      .image(2, 2, 2, 2)
      .lzwPixels(2, {3, 2, 1, 0})
      .image(0, 0, 4, 2)
      .lzwCodes(2, {4, 1, 2, 5})
      .trailer()
      .bytes();
}

// `pages` images of `side` x `side`, each after its own Graphic Control
// Extension, of a hundred bytes or more each at the default size.
Bytes manyPages(int pages, int side = 12) {
  GifBuilder b;
  b.header().screen(uint16_t(side), uint16_t(side), 0x81).colorTable(2);
  for (int p = 0; p < pages; ++p) {
    std::vector<uint8_t> pixels(size_t(side * side));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * i + size_t(p)) % 4);
    b.gce(0, uint16_t(p), 0).image(0, 0, uint16_t(side), uint16_t(side)).lzwPixels(2, pixels);
  }
  return b.trailer().bytes();
}

// What a load hands over, with its status.
struct Loaded {
  int32_t status = 0;
  pellgif::Page image;
  bool operator==(const Loaded& o) const {
    const pellgif::Page &a = image, &b = o.image;
    return status == o.status && a.width == b.width && a.height == b.height &&
           a.indices == b.indices && a.palette == b.palette && a.left == b.left && a.top == b.top &&
           a.delay == b.delay && a.disposal == b.disposal &&
           a.transparentIndex == b.transparentIndex && a.userInput == b.userInput;
  }
};

// Every page through the plain order (a fresh context per page) and
// through one session that keeps the state, page after page.
std::vector<Loaded> loadPlain(const std::filesystem::path& path, int pages,
                              const pellgif::LoadOptions& options) {
  std::vector<Loaded> out(static_cast<size_t>(pages));
  for (int p = 1; p <= pages; ++p)
    out[size_t(p - 1)].status = pellgif::tryReadPage(path, p, out[size_t(p - 1)].image, options);
  return out;
}
std::vector<Loaded> loadKept(const std::filesystem::path& path, int pages,
                             const pellgif::LoadOptions& options) {
  std::vector<Loaded> out(static_cast<size_t>(pages));
  pellgif::PageSession session;
  if (session.open(path, false, false) != GIF_OK) return out;
  for (int p = 1; p <= pages; ++p)
    out[size_t(p - 1)].status =
        session.load(p, out[size_t(p - 1)].image, options, pellgif::RowHook{});
  return out;
}

// Pages the walker counts, or 0 when the file does not describe.
int walkerPageCount(const std::filesystem::path& path) {
  pellgif::FileInfo d;
  pellgif::DescribeOptions options;
  options.withLoadFields = false;
  options.withComments = false;
  return pellgif::tryDescribe(path, d, options) == GIF_OK ? d.pageCount() : 0;
}

TEST(KeepState, LoadsEveryCorpusPageAsThePlainOrderDoes) {
  const auto files = pellgif::test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const int pages = walkerPageCount(path);
    if (pages == 0) continue;
    for (bool anyOrder : {false, true}) {
      pellgif::LoadOptions options;
      options.anyRowOrder = anyOrder;
      const auto plain = loadPlain(path, pages, options);
      const auto kept = loadKept(path, pages, options);
      for (int p = 0; p < pages; ++p) {
        SCOPED_TRACE(p + 1);
        EXPECT_EQ(statusName(kept[size_t(p)].status), statusName(plain[size_t(p)].status));
        EXPECT_TRUE(kept[size_t(p)] == plain[size_t(p)]);
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 0);
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

TEST(KeepState, MixedPagesInAnyOrderAndAnotherFile) {
  TempFile file(mixedFile());
  TempFile other(manyPages(3));
  const int pages = walkerPageCount(file.path());
  ASSERT_EQ(pages, 5);
  const auto plain = loadPlain(file.path(), pages, {});
  const auto otherPlain = loadPlain(other.path(), 3, {});
  // Forward, backward, the same page twice, skipping pages, and a page
  // beyond the last, all through one session.
  pellgif::PageSession session;
  ASSERT_EQ(session.open(file.path(), false, false), GIF_OK);
  for (int p : {1, 2, 3, 4, 5, 5, 2, 1, 4, 3, 5, 1}) {
    SCOPED_TRACE(p);
    Loaded got;
    got.status = session.load(p, got.image, {}, pellgif::RowHook{});
    EXPECT_TRUE(got == plain[size_t(p - 1)]);
  }
  Loaded beyond;
  EXPECT_EQ(session.load(6, beyond.image, {}, pellgif::RowHook{}), GIF_E_NOPAGE);
  session.close();

  // The same context, loaded by name: another file's name walks afresh.
  FileContext context{};
  context.flags = GIF_CONTEXT_KEEP_STATE;
  FileOptions options{};
  FileInfoRecord info{};
  for (auto [name, page, expected] :
       {std::tuple{&file, 4, &plain[3]}, std::tuple{&other, 2, &otherPlain[1]},
        std::tuple{&file, 5, &plain[4]}}) {
    SCOPED_TRACE(page);
    options.pageNumber = page;
    context.pageNumber = page;
    Loaded got;
    got.image.width = expected->image.width;
    got.image.height = expected->image.height;
    got.image.indices.assign(expected->image.indices.size(), 0);
    BitmapRecord bitmap{};
    bitmap.width = got.image.width;
    bitmap.height = got.image.height;
    bitmap.bitsPerPixel = 8;
    bitmap.bytesPerLine = kernBytesPerLine(bitmap.width, 1, bitmap.width, 8);
    auto row = [](FileInfoRecord*, BitmapRecord* bm, uint8_t* bytes, int32_t, int32_t index,
                  int32_t, uintptr_t user) -> int32_t {
      auto* image = reinterpret_cast<pellgif::Page*>(user);
      std::copy(bytes, bytes + bm->width, image->indices.begin() + index * bm->width);
      return 1;
    };
    LoadRequest load{name->name(), &bitmap,  row,     reinterpret_cast<uintptr_t>(&got.image), 0,
                     &info,        &context, &options};
    EXPECT_EQ(statusName(fltLoad(&load)), statusName(expected->status));
    EXPECT_EQ(got.image.indices, expected->image.indices);
    EXPECT_EQ(bitmap.delay, expected->image.delay);
    EXPECT_EQ(info.pageNumber, page);
    context.lastInfo = &info;
  }
  EXPECT_NE(context.filterData, nullptr);
  EXPECT_EQ(kernOpenFileCount(), 1);  // the kept state holds its file
  EXPECT_EQ(fltFreeData(context.filterData, 0), GIF_OK);
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

// Every page loaded through one kept session, with a fault armed: nothing
// stays allocated or open once the session is dropped, and every page
// before the fault loads as without it.
TEST(KeepState, FaultSweepsLeaveNothingBehind) {
  TempFile file(mixedFile());
  const auto clean = loadKept(file.path(), 5, {});
  struct Kind {
    const char* name;
    std::function<void(int64_t)> arm;
  };
  const Kind kinds[] = {{"allocation", [](int64_t n) { kernFaultAllocation(n); }},
                        {"open", [](int64_t n) { kernFaultOpen(n); }},
                        {"read", [](int64_t n) { kernFaultReadLimit(n); }},
                        {"stat", [](int64_t n) { kernFaultStat(n); }}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      std::vector<Loaded> got;
      {
        FaultScope scope;
        kind.arm(n);
        got = loadKept(file.path(), 5, {});
      }
      EXPECT_EQ(filterLiveCount(), 0);
      EXPECT_EQ(kernOpenFileCount(), 0);
      // A page either loads as in a clean run or reports a failure; a
      // failed page does not lead the pages after it astray.
      bool allClean = true;
      for (size_t p = 0; p < got.size(); ++p) {
        const bool same = got[p] == clean[p];
        allClean = allClean && same;
        EXPECT_TRUE(same || got[p].status != GIF_OK) << "page " << p + 1;
      }
      if (allClean) break;
      ASSERT_LT(n, 100000);
    }
  }
}

// The pages here are a few dozen bytes each, so the few bytes each walk
// reads past a page count for more than on real files.
TEST(KeepState, ReadsEachByteABoundedNumberOfTimes) {
  const Bytes bytes = manyPages(400);
  TempFile file(bytes);
  struct Run {
    const char* name;
    std::function<void()> run;
    int64_t maxOpens;
    double maxPasses;
  };
  const std::vector<Run> runs = {
      {"load every page",
       [&] {
         pellgif::PageSession session;
         ASSERT_EQ(session.open(file.path(), false, false), GIF_OK);
         pellgif::Page image;
         for (int p = 1; p <= 400; ++p)
           ASSERT_EQ(session.load(p, image, {}, pellgif::RowHook{}), GIF_OK);
       },
       2, 3.0},
      {"describe",
       [&] {
         pellgif::FileInfo d;
         ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
         ASSERT_EQ(d.pageCount(), 400);
       },
       2, 4.0},
      {"frames",
       [&] {
         pellgif::FrameReader frames;
         ASSERT_EQ(frames.tryOpen(file.path()), GIF_OK);
         pellgif::RgbaImage frame;
         for (int p = 1; p <= 400; ++p) ASSERT_EQ(frames.tryNext(frame), GIF_OK);
       },
       4, 6.0},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    FaultScope scope;
    r.run();
    const KernCounters c = kernCounters();
    EXPECT_LE(c.opens, r.maxOpens);
    EXPECT_LE(double(c.bytesRead), r.maxPasses * double(bytes.size()));
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

// The filter counts at most 32767 pages; a description goes on past them
// and says that the count was cut.
TEST(KeepState, DescribesPastThePageCountLimit) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1);
  const int pages = 32767 + 3;
  for (int p = 0; p < pages; ++p) b.image(0, 0, 1, 1).lzwPixels(2, {uint8_t(p % 2)});
  TempFile file(b.trailer().bytes());
  pellgif::FileInfo d;
  pellgif::DescribeOptions options;
  options.withComments = false;
  ASSERT_EQ(pellgif::tryDescribe(file.path(), d, options), GIF_OK);
  EXPECT_EQ(d.pageCount(), pages);
  EXPECT_TRUE(d.pageCountCapped);
  EXPECT_EQ(d.pages.back().page, pages);
  // A file at the limit is not cut.
  GifBuilder at;
  at.header().screen(1, 1, 0x80).colorTable(1);
  for (int p = 0; p < 32767; ++p) at.image(0, 0, 1, 1).lzwPixels(2, {0});
  TempFile atLimit(at.trailer().bytes());
  ASSERT_EQ(pellgif::tryDescribe(atLimit.path(), d, options), GIF_OK);
  EXPECT_EQ(d.pageCount(), 32767);
  EXPECT_FALSE(d.pageCountCapped);
}

// ---- kept append ------------------------------------------------------

pellgif::Page pageImage(int p) {
  pellgif::Page image;
  image.width = 3 + p % 4;
  image.height = 2 + p % 3;
  image.indices.resize(size_t(image.width * image.height));
  // Pages 4 and 9 need 3 bits, more than the file's 2: they get local
  // tables at the file's depth or are written anew, as a plain append does.
  const int colours = (p == 4 || p == 9) ? 8 : 4;
  for (size_t i = 0; i < image.indices.size(); ++i)
    image.indices[i] = uint8_t((i + size_t(p)) % size_t(colours));
  image.palette.resize(size_t(colours));
  for (int i = 0; i < colours; ++i)
    image.palette[size_t(i)] = {uint8_t(255 - i), uint8_t(p * 9), uint8_t(i * 30)};
  image.delay = p * 10;
  if (p % 3 == 1) image.transparentIndex = 1;
  return image;
}

pellgif::SaveOptions pageOptions(int p) {
  pellgif::SaveOptions o;
  if (p == 1) {
    o.loop = 0;
    o.globalPalette = true;
  }
  if (p % 4 == 2) o.comment = "page " + std::to_string(p);
  o.interlace = p % 5 == 3;
  return o;
}

TEST(KeptAppend, WritesTheBytesOfPlainAppends) {
  TempFile plain, kept;
  pellgif::Writer writer;
  ASSERT_EQ(writer.tryOpen(kept.path()), GIF_OK);
  for (int p = 1; p <= 12; ++p) {
    SCOPED_TRACE(p);
    pellgif::SaveOptions o = pageOptions(p);
    o.append = p > 1;
    ASSERT_EQ(pellgif::trySavePage(plain.path(), pageImage(p), o), GIF_OK);
    ASSERT_EQ(writer.tryAppend(pageImage(p), pageOptions(p)), GIF_OK);
    ASSERT_EQ(kept.read(), plain.read());
  }
  writer.close();
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

TEST(KeptAppend, ReadsLittleMoreThanItWrites) {
  TempFile file;
  pellgif::Writer writer;
  ASSERT_EQ(writer.tryOpen(file.path()), GIF_OK);
  FaultScope scope;
  for (int p = 1; p <= 300; ++p) ASSERT_EQ(writer.tryAppend(pageImage(p % 3 + 1), {}), GIF_OK);
  writer.close();
  const KernCounters c = kernCounters();
  // The page that creates the file keeps what it wrote: every later
  // append reads the file's last byte, and the first one the header for
  // the file's depth.
  EXPECT_LE(c.bytesRead, int64_t(file.read().size()) / 4);
  EXPECT_LE(c.bytesRead, 299 + 13);
}

// Between two appends the file changes behind the writer's back: the
// kept append notices and writes what a plain append writes.
TEST(KeptAppend, NoticesAFileThatChanged) {
  struct Change {
    const char* name;
    std::function<void(const TempFile&)> apply;
  };
  const Bytes otherFile = manyPages(2);
  const Change changes[] = {
      {"cut short",
       [](const TempFile& f) {
         Bytes b = f.read();
         if (!b.empty()) b.pop_back();
         f.write(b);
       }},
      {"grown",
       [](const TempFile& f) {
         Bytes b = f.read();
         b.push_back(0x00);
         f.write(b);
       }},
      {"page deleted",
       [](const TempFile& f) { EXPECT_EQ(pellgif::tryDeleteImage(f.path(), 1), GIF_OK); }},
      {"replaced by another file",
       [&](const TempFile& f) {
         const auto moved = f.path().string() + ".new";
         pellgif::test::TempFile scratch(otherFile);
         std::filesystem::copy_file(scratch.path(), moved);
         std::filesystem::rename(moved, f.path());
       }},
      {"not a GIF",
       [](const TempFile& f) {
         f.write(Bytes{'n', 'o', 't', ' ', 'G', 'I', 'F'});
       }},
  };
  // Right after the page that created the file, and after appends.
  for (const int changeAt : {2, 4})
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      SCOPED_TRACE(changeAt);
      TempFile plain, kept;
      pellgif::Writer writer;
      ASSERT_EQ(writer.tryOpen(kept.path()), GIF_OK);
      for (int p = 1; p <= 6; ++p) {
        SCOPED_TRACE(p);
        if (p == changeAt) {
          change.apply(plain);
          change.apply(kept);
          ASSERT_EQ(kept.read(), plain.read());
        }
        pellgif::SaveOptions o;
        o.append = p > 1;
        const int32_t plainStatus = pellgif::trySavePage(plain.path(), pageImage(p), o);
        EXPECT_EQ(statusName(writer.tryAppend(pageImage(p), {})), statusName(plainStatus));
        EXPECT_EQ(kept.read(), plain.read());
      }
    }
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

// The writer keeps the file open between appends, and notices when the
// name no longer names that file: one renamed over it, even with the same
// length and last byte, is checked whole, and a deleted one is written
// anew, as plain appends do.
TEST(KeptAppend, NoticesAFileRenamedOverOrDeletedWithTheHandleKept) {
  struct Change {
    const char* name;
    std::function<void(const TempFile&)> apply;
  };
  const Change changes[] = {
      {"renamed over by other global colours",
       [](const TempFile& f) {
         // The page appended next has the old global colours: against the
         // new ones it needs a local table.
         Bytes b = f.read();
         ASSERT_TRUE(b.size() > 13 && (b[10] & 0x80));
         for (size_t i = 13; i < 13 + (size_t(3) << ((b[10] & 7) + 1)); ++i) b[i] ^= 0x55;
         const auto moved = f.path().string() + ".new";
         {
           std::ofstream out(moved, std::ios::binary);
           out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
         }
         std::filesystem::rename(moved, f.path());
       }},
      {"deleted", [](const TempFile& f) { std::filesystem::remove(f.path()); }},
  };
  for (const int changeAt : {2, 4})
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      SCOPED_TRACE(changeAt);
      TempFile plain, kept;
      pellgif::Writer writer;
      ASSERT_EQ(writer.tryOpen(kept.path()), GIF_OK);
      for (int p = 1; p <= 5; ++p) {
        SCOPED_TRACE(p);
        if (p == changeAt) {
          EXPECT_EQ(kernOpenFileCount(), 1);  // the writer holds the file
          change.apply(plain);
          change.apply(kept);
        }
        pellgif::SaveOptions o = pageOptions(p);
        const int page = p == changeAt ? 1 : p;
        o.append = p > 1;
        const int32_t plainStatus = pellgif::trySavePage(plain.path(), pageImage(page), o);
        EXPECT_EQ(statusName(writer.tryAppend(pageImage(page), pageOptions(p))),
                  statusName(plainStatus));
        EXPECT_EQ(kept.read(), plain.read());
      }
    }
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

// Faults armed during the fourth append: a kept append that fails leaves
// the file as it was, and what it carries does not lead the appends after
// it astray (the fourth page, tried again without the fault, and the rest
// give the bytes of a clean run).
TEST(KeptAppend, FaultSweepsLeaveTheFileAndLaterAppendsSound) {
  TempFile cleanFile;
  {
    pellgif::Writer writer;
    ASSERT_EQ(writer.tryOpen(cleanFile.path()), GIF_OK);
    for (int p = 1; p <= 6; ++p) ASSERT_EQ(writer.tryAppend(pageImage(p), {}), GIF_OK);
  }
  const Bytes clean = cleanFile.read();
  struct Kind {
    const char* name;
    std::function<void(int64_t)> arm;
    // The calls the fault counts, for faults an append may get past (a
    // failed check of the kept file falls back to opening it by name);
    // null where the first clean append ends the sweep.
    int64_t KernCounters::*count;
  };
  // (An existing file that cannot be opened is written anew, kept append
  // or not, so open faults are not swept here.)
  const Kind kinds[] = {
      {"allocation", [](int64_t n) { kernFaultAllocation(n); }, nullptr},
      {"read", [](int64_t n) { kernFaultReadLimit(n); }, nullptr},
      {"write", [](int64_t n) { kernFaultWriteLimit(n); }, nullptr},
      {"stat", [](int64_t n) { kernFaultStat(n); }, &KernCounters::statCalls},
      {"truncation", [](int64_t n) { kernFaultTruncate(n); }, &KernCounters::truncations}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int64_t n = 0;; ++n) {
      SCOPED_TRACE(n);
      TempFile file;
      pellgif::Writer writer;
      ASSERT_EQ(writer.tryOpen(file.path()), GIF_OK);
      bool failed = false, fired = false;
      for (int p = 1; p <= 6; ++p) {
        const Bytes before = file.read();
        int32_t status;
        {
          FaultScope scope;
          if (p == 4) kind.arm(n);
          status = writer.tryAppend(pageImage(p), {});
          if (p == 4 && kind.count) fired = kernCounters().*kind.count >= n;
        }
        if (status != GIF_OK) {
          ASSERT_EQ(p, 4);
          failed = true;
          EXPECT_EQ(file.read(), before);
          ASSERT_EQ(writer.tryAppend(pageImage(p), {}), GIF_OK);
        }
      }
      writer.close();
      EXPECT_EQ(file.read(), clean);
      EXPECT_EQ(filterLiveCount(), 0);
      EXPECT_EQ(kernOpenFileCount(), 0);
      if (!failed && !fired && n > 0) break;
      ASSERT_LT(n, 100000);
    }
  }
}

// ---- one block reader ---------------------------------------------------

// The four walks over every corpus file: the walker's pages (images and
// text pages) and their positions, the page directory's image ranges,
// the append check's end, and the comment lookup's comments.
TEST(BlockReader, FourWalksAgreeOnEveryCorpusFile) {
  const auto files = pellgif::test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  int agreed = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::wstring name = pellgif::test::widen(path.string());
    pellgif::FileGuard file(kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ));
    ASSERT_TRUE(file.ok());
    // The walker, page by page through one kept context.
    struct Page {
      int32_t pos;
      bool text;
      int32_t commentPos;
    };
    std::vector<Page> pages;
    bool cleanEnd = false;  // the walk ran into the end of the stream
    FileContext context{};
    context.flags = GIF_CONTEXT_KEEP_STATE;
    FileInfoRecord info{}, last{};
    FileOptions options{};
    for (int p = 1;; ++p) {
      options.pageNumber = p;
      context.pageNumber = p;
      context.lastInfo = context.filterData ? &last : nullptr;
      InfoRequest request{file.get(), &info, &context, &options};
      if (fltInfo(&request) != GIF_OK) break;
      if (info.pageNumber != p) {
        cleanEnd = true;
        break;
      }
      const auto* state = pellgif::walkStateOf(&context);
      pages.push_back({state->pagePos, state->isTextPage != 0, info.commentPosition});
      last = info;
    }
    fltFreeData(context.filterData, 0);
    if (pages.empty()) continue;
    // The page directory finds the images where the walker did: each
    // image's range holds its introducer and ends where the next begins.
    int image = 0;
    int32_t previousLast = -1;
    for (size_t i = 0; i < pages.size(); ++i) {
      const Page& page = pages[i];
      if (page.text) continue;
      ++image;
      // The last page's data is read only by the directory.
      if (i + 1 == pages.size() && !cleanEnd) break;
      int32_t first = 0, lastByte = 0;
      ASSERT_EQ(pellgif::locatePage(file.get(), image, &first, &lastByte), 1) << image;
      EXPECT_LE(first, page.pos);
      EXPECT_LT(page.pos, lastByte);
      if (previousLast >= 0) {
        EXPECT_EQ(first, previousLast + 1);
      }
      previousLast = lastByte;
    }
    int32_t first = 0, lastByte = 0;
    if (cleanEnd) {
      EXPECT_EQ(pellgif::locatePage(file.get(), image + 1, &first, &lastByte), 0);
    }
    // The comment lookup returns, page by page, the comment at the
    // walker's position.
    for (size_t p = 0; p < pages.size(); ++p) {
      std::optional<std::string> viaLookup;
      ASSERT_EQ(pellgif::tryComment(path, int(p + 1), viaLookup), GIF_OK) << p + 1;
      std::optional<std::string> atPosition;
      if (pages[p].commentPos != 0) {
        pellgif::BlockCursor in(file.get());
        ASSERT_TRUE(in.seekTo(pages[p].commentPos));
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(pellgif::readSubBlocks(in, &data, &length), GIF_OK);
        pellgif::BlockGuard gathered(data);
        if (length > 0) atPosition = std::string(reinterpret_cast<char*>(data), length);
      }
      EXPECT_EQ(viaLookup, atPosition) << "page " << p + 1;
    }
    // The append check stops at the end byte the walk to the end meets.
    int32_t bits = 0, hasTable = 0;
    PaletteEntry palette[256] = {};
    pellgif::StreamTail tail;
    if (cleanEnd && pellgif::scanPages(file.get(), 0, &first, &lastByte, &tail) == 0 &&
        tail.reached && pellgif::openForAppend(file.get(), &bits, palette, &hasTable) == GIF_OK) {
      EXPECT_EQ(pellgif::filePosition(file.get()), tail.endPos);
      EXPECT_EQ(tail.images, image);
    }
    ++agreed;
  }
  EXPECT_GT(agreed, 0);
  EXPECT_EQ(filterLiveCount(), 0);
}

}  // namespace
