// The frame reader's decode pool: frames, pages and statuses the same for
// any number of threads, on every corpus file and on files damaged page
// by page; faults on the worker threads (the kernel's allocations, opens
// and reads, and the C++ heap's allocations) leave the frames as they are
// and nothing allocated or open; a reader dropped with pages in flight
// joins its threads and frees everything.
//
// It is a program of its own because of the replaced operator new, and
// it links the library's static copy to reach the workers' test hook.
#include "decode_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace {

// The C++ heap's fault: counts of the calling thread, armed on the
// workers by the hook below.
thread_local int64_t tNewCalls = 0;
thread_local int64_t tNewFailAt = 0;  // 0: off

void* allocate(size_t bytes) {
  if (++tNewCalls == tNewFailAt && tNewFailAt > 0) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

// Out of line, so that the compiler does not pair a new it sees with free.
[[gnu::noinline]] void release(void* p) { std::free(p); }

}  // namespace

void* operator new(size_t bytes) {
  if (void* p = allocate(bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t bytes) {
  if (void* p = allocate(bytes)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace pellgif::test {
namespace {

bool sanitized() { return std::getenv("PELLGIF_SANITIZED") != nullptr; }

uint64_t hashOf(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string text(const pellgif::Page& p) {
  std::ostringstream s;
  s << p.width << 'x' << p.height << '@' << p.left << ',' << p.top << " d" << p.delay << " p"
    << p.disposal << " t" << p.transparentIndex.value_or(-1) << " u" << p.userInput << " c"
    << p.palette.size() << " i" << p.indices.size() << ':' << hashOf(p.indices);
  for (const pellgif::Rgb& c : p.palette)
    s << ',' << int(c.red) << '.' << int(c.green) << '.' << int(c.blue);
  return s.str();
}

std::string text(const pellgif::RgbaImage& frame) {
  return std::to_string(frame.width) + "x" + std::to_string(frame.height) + ":" +
         std::to_string(hashOf(frame.pixels));
}

// How a caller goes through a file's frames.
struct Reading {
  bool tolerant = false;
  bool partial = true;
  bool redraw = false;      // after a failure, tryRedrawTolerant and on
  bool pageIndices = true;  // the pages' indices too
  int stopAfter = 1 << 30;  // frames read before the reader is dropped
  bool into = false;        // frames through tryNextInto into one buffer
};

// Everything the reader says, in order: each frame and page, each status
// and where a failure stopped.
std::string readingLog(const std::filesystem::path& path, const Reading& how, int threads) {
  pellgif::ReadOptions options;
  options.tolerant = how.tolerant;
  options.partial = how.partial;
  options.threads = threads;
  pellgif::FrameReader reader;
  std::ostringstream log;
  int32_t status = reader.tryOpen(path, options);
  log << "open " << status << " frames " << reader.frameCount() << '\n';
  if (status != GIF_OK) return log.str();
  pellgif::RgbaImage frame;
  pellgif::Page page;
  for (int i = 0, failures = 0; i < how.stopAfter && failures < 3; ++i) {
    if (how.into) {
      // The frame's own buffer, filled with a byte no frame relies on.
      frame = {reader.screenWidth(), reader.screenHeight(),
               std::vector<uint8_t>(size_t(reader.screenWidth()) * reader.screenHeight() * 4,
                                    uint8_t(0xA5))};
      status = reader.tryNextInto(frame.pixels.data(), frame.pixels.size(), &page, how.pageIndices);
    } else {
      status = reader.tryNext(frame, &page, how.pageIndices);
    }
    if (status == GIF_E_NOPAGE) break;
    if (status != GIF_OK) {
      ++failures;
      log << "next " << status << " at " << reader.stopPosition() << '\n';
      if (!how.redraw) continue;  // a second call says it again, or reads the page again
      status = reader.tryRedrawTolerant(frame, &page, how.pageIndices);
      log << "redraw " << status << '\n';
      if (status != GIF_OK) continue;
    }
    log << reader.nextPage() << ' ' << text(frame) << ' ' << text(page) << '\n';
  }
  return log.str();
}

// The same through a PageReader: pages read in `order` (every page in
// increasing order when empty), each page and status as it comes, and
// where a failure stopped.
std::string pagesLog(const std::filesystem::path& path, const Reading& how, int threads,
                     const std::vector<int>& order = {}) {
  pellgif::ReadOptions options;
  options.tolerant = how.tolerant;
  options.partial = how.partial;
  options.threads = threads;
  pellgif::PageReader reader;
  std::ostringstream log;
  const int32_t status = reader.tryOpen(path, options);
  log << "open " << status << " pages " << reader.pageCount() << '\n';
  if (status != GIF_OK) return log.str();
  std::vector<int> pages = order;
  for (int n = 1; pages.empty() && n <= reader.pageCount(); ++n) pages.push_back(n);
  if (order.empty())
    for (int n = 2; n <= reader.pageCount(); ++n) pages.push_back(n);
  for (size_t i = 0; i < pages.size() && int(i) < how.stopAfter; ++i) {
    pellgif::Page page;
    const int32_t read = reader.tryRead(pages[i], page);
    log << pages[i] << ' ' << read << " at " << reader.stopPosition() << ' ' << text(page) << '\n';
  }
  return log.str();
}

// Every frame at once into one buffer (`all`), or one by one through
// tryNext: the status at the end, where the reader stands and each frame
// written before a failure.
std::string allFramesLog(const std::filesystem::path& path, const Reading& how, int threads,
                         bool all) {
  pellgif::ReadOptions options;
  options.tolerant = how.tolerant;
  options.partial = how.partial;
  options.threads = threads;
  pellgif::FrameReader reader;
  std::ostringstream log;
  int32_t status = reader.tryOpen(path, options);
  log << "open " << status << " frames " << reader.frameCount() << '\n';
  if (status != GIF_OK) return log.str();
  const int w = reader.screenWidth(), h = reader.screenHeight();
  const size_t frameBytes = size_t(w) * size_t(h) * 4;
  std::vector<uint8_t> frames(frameBytes * size_t(reader.frameCount()), uint8_t(0xA5));
  if (all) {
    status = reader.tryReadInto(frames.data(), frames.size());
  } else {
    pellgif::RgbaImage frame;
    for (int n = 0; (status = reader.tryNext(frame)) == GIF_OK; ++n)
      std::copy(frame.pixels.begin(), frame.pixels.end(), frames.begin() + n * frameBytes);
    if (status == GIF_E_NOPAGE) status = GIF_OK;
  }
  log << "status " << status << " next " << reader.nextPage() << '\n';
  for (int n = 1; n < reader.nextPage() && n <= reader.frameCount(); ++n)
    log << n << ' '
        << text(pellgif::RgbaImage{w, h,
                                   std::vector<uint8_t>(frames.begin() + (n - 1) * frameBytes,
                                                        frames.begin() + n * frameBytes)})
        << '\n';
  return log.str();
}

const int kThreadCounts[] = {2, 3, 8};

void expectSameForAnyThreads(const std::filesystem::path& path, const Reading& how) {
  const std::string alone = readingLog(path, how, 1);
  for (int threads : kThreadCounts)
    EXPECT_EQ(readingLog(path, how, threads), alone) << threads << " threads";
  if (!how.redraw) {
    // Frames written into the caller's memory are the same frames.
    Reading into = how;
    into.into = true;
    for (int threads : {1, 3})
      EXPECT_EQ(readingLog(path, into, threads), alone) << threads << " threads, into";
    // And all of them at once into one buffer.
    const std::string oneByOne = allFramesLog(path, how, 1, false);
    for (int threads : {1, 2, 3, 8})
      EXPECT_EQ(allFramesLog(path, how, threads, true), oneByOne) << threads << " threads, all";
  }
  if (how.redraw || !how.pageIndices) return;  // frames only
  const std::string pagesAlone = pagesLog(path, how, 1);
  for (int threads : kThreadCounts)
    EXPECT_EQ(pagesLog(path, how, threads), pagesAlone) << threads << " threads, pages";
}

// Six pages on a 24x16 screen: every disposal, a transparent index, a
// local table, an interlaced page, a page off the screen's edge and a text
// page among them.
Bytes animation(int pages = 6) {
  GifBuilder gif;
  gif.header().screen(24, 16, 0xF2).colorTable(3).loop(0);
  for (int n = 0; n < pages; ++n) {
    const uint16_t w = uint16_t(8 + n % 4 * 4), h = uint16_t(6 + n % 3 * 4);
    std::vector<uint8_t> pixels(size_t(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * (n + 3) + i / w) % 8);
    gif.gce(uint8_t((n % 4) << 2 | (n % 2)), uint16_t(n * 3), uint8_t(n % 8));
    if (n % 5 == 4) gif.plainText(0, 0, 16, 8, 8, 8, 1, 0, "Hi").gce(0x04, 5, 0);
    const uint16_t left = uint16_t(n * 3 % 20), top = uint16_t(n * 2 % 12);
    if (n % 3 == 1) {
      gif.image(left, top, w, h, 0xC1).colorTable(2).lzwPixels(2, [&] {
        for (uint8_t& p : pixels) p &= 3;
        return pixels;
      }());
    } else {
      gif.image(left, top, w, h).lzwPixels(3, pixels, n % 2 ? 7 : 255);
    }
  }
  return gif.trailer().bytes();
}

// Pages that cover the screen, opaque but for every third, with every
// disposal: the frames the workers make whole.
Bytes wholeScreens(int pages) {
  GifBuilder gif;
  gif.header().screen(20, 12, 0xF2).colorTable(3);
  for (int n = 0; n < pages; ++n) {
    std::vector<uint8_t> pixels(20 * 12);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * (n + 5) + i / 7) % 8);
    const bool transparent = n % 3 == 2;
    gif.gce(uint8_t((n % 4) << 2 | (transparent ? 1 : 0)), 2, uint8_t(n % 8));
    gif.image(0, 0, 20, 12, n % 5 == 1 ? 0x82 : 0);
    if (n % 5 == 1) gif.colorTable(3);  // a local table, the same colours
    gif.lzwPixels(3, pixels);
  }
  return gif.trailer().bytes();
}

// Text pages only, drawn on the workers side by side.
Bytes textPages(int pages) {
  GifBuilder gif;
  gif.header().screen(40, 16, 0x81).colorTable({0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00});
  for (int n = 0; n < pages; ++n)
    gif.gce(0x04, 2, 0)
        .plainText(uint16_t(n % 3), 0, 32, 16, 8, 8 + n % 2 * 8, uint8_t(1 + n % 3), 0,
                   std::string(size_t(1 + n % 4), char('A' + n)));
  return gif.trailer().bytes();
}

TEST(DecodePool, TheSameFramesForAnyNumberOfThreads) {
  const Reading readings[] = {
      {},
      {.tolerant = true},
      {.redraw = true},
      {.pageIndices = false},
  };
  for (int pages : {2, 6, 25}) {
    TempFile file(animation(pages));
    for (const Reading& how : readings) {
      SCOPED_TRACE(std::to_string(pages) + " pages");
      expectSameForAnyThreads(file.path(), how);
    }
  }
  TempFile text(textPages(24));
  expectSameForAnyThreads(text.path(), {});
  TempFile whole(wholeScreens(14));
  for (const Reading& how : readings) expectSameForAnyThreads(whole.path(), how);
}

// Pages 1 to 6 of one index each, full screen; page `damaged` broken as
// `how` says.
enum class Break { Lzw, CutShort, BadBlock, TruncatedTail };

Bytes damagedIn(int damaged, Break how) {
  GifBuilder gif;
  gif.header().screen(16, 8, 0x81).colorTable({0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
  for (int page = 1; page <= 6; ++page) {
    gif.gce(uint8_t(page % 3 << 2), 10, 0).image(uint16_t(page % 2), 0, 15, 8);
    std::vector<uint8_t> pixels(15 * 8, uint8_t(page % 4));
    for (size_t i = 0; i < pixels.size(); i += 5) pixels[i] = uint8_t((page + 1) % 4);
    if (page != damaged) {
      gif.lzwPixels(2, pixels, 16);
      continue;
    }
    if (how == Break::Lzw) {
      // A few rows, then a Clear whose run makes codes 6 and 7 each
      // other's prefix: the next 6 never ends, and the decoder stops.
      std::vector<int> codes = lzwEncode(2, std::vector<uint8_t>(40, 1));
      codes.pop_back();  // End
      codes.insert(codes.end(), {4, 7, 6, 6, 6, 5});
      gif.lzwCodes(2, codes);
    } else if (how == Break::BadBlock) {
      gif.lzwPixels(2, pixels, 16).byte(0x99);  // no block starts with this
    } else {
      gif.lzwPixels(2, pixels, 16);
    }
    if (how == Break::CutShort || how == Break::TruncatedTail) {
      Bytes bytes = gif.bytes();
      bytes.resize(bytes.size() - (how == Break::CutShort ? 12 : 1));
      return bytes;
    }
  }
  return gif.trailer().bytes();
}

TEST(DecodePool, PagesReadOutOfOrderAreTheSame) {
  TempFile file(animation(12));
  const std::vector<std::vector<int>> orders = {
      {1, 2, 3, 4, 2, 3, 4, 5, 6}, {3, 4, 5, 12, 1, 2, 3}, {1, 2, 2, 3, 9, 10, 11, 12, 13}};
  for (const std::vector<int>& order : orders)
    for (int threads : kThreadCounts)
      EXPECT_EQ(pagesLog(file.path(), {}, threads, order), pagesLog(file.path(), {}, 1, order))
          << threads << " threads";
}

TEST(DecodePool, ADamagedPageGivesTheSameFramesBeforeItAndTheSameStatus) {
  const Reading readings[] = {
      {}, {.redraw = true}, {.tolerant = true}, {.partial = false}, {.pageIndices = false}};
  for (Break how : {Break::Lzw, Break::CutShort, Break::BadBlock, Break::TruncatedTail})
    for (int damaged = 1; damaged <= 6; ++damaged) {
      SCOPED_TRACE("break " + std::to_string(int(how)) + " in page " + std::to_string(damaged));
      TempFile file(damagedIn(damaged, how));
      for (const Reading& how : readings) expectSameForAnyThreads(file.path(), how);
    }
}

TEST(DecodePool, TheSameFramesForEveryCorpusFile) {
  std::vector<std::filesystem::path> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  const std::filesystem::path bench = benchCorpusDir();
  if (!bench.empty() && !sanitized()) {
    files.push_back(bench / "anim-400x300x100.gif");
    files.push_back(bench / "tiny-frames-64x64x2000.gif");
  }
  int animations = 0;
  for (const std::filesystem::path& path : files) {
    pellgif::FileInfo described;
    pellgif::DescribeOptions quick;
    quick.withLoadFields = quick.withComments = false;
    (void)pellgif::tryDescribe(path, described, quick);
    if (described.pageCount() < 2) continue;  // one page is read on the calling thread
    // Under the sanitizers every eighth animation, so that the run stays
    // short; all of them otherwise.
    if (sanitized() && animations++ % 8 != 0) continue;
    SCOPED_TRACE(path.string());
    expectSameForAnyThreads(path, {});
    expectSameForAnyThreads(path, {.tolerant = true, .pageIndices = false});
  }
}

// ---- faults on the workers ------------------------------------------------

enum class Fault { None, Allocation, Heap, Open, ReadLimit };

std::atomic<int> gFault{int(Fault::None)};
std::atomic<int64_t> gAt{0};
std::atomic<int64_t> gMostAllocations{0}, gMostHeap{0}, gMostOpens{0}, gMostRead{0};

void raise(std::atomic<int64_t>& most, int64_t value) {
  int64_t seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

void armWorker(int, bool starting) {
  if (!starting) {
    const KernCounters c = kernCounters();
    raise(gMostAllocations, c.allocations);
    raise(gMostOpens, c.opens);
    raise(gMostRead, c.bytesRead);
    raise(gMostHeap, tNewCalls);
    tNewFailAt = 0;
    return;
  }
  kernFaultReset();
  tNewCalls = 0;
  const int64_t n = gAt.load();
  switch (Fault(gFault.load())) {
    case Fault::None:
      break;
    case Fault::Allocation:
      kernFaultAllocation(n);
      break;
    case Fault::Heap:
      tNewFailAt = n;
      break;
    case Fault::Open:
      kernFaultOpen(n);
      break;
    case Fault::ReadLimit:
      kernFaultReadLimit(n);
      break;
  }
}

struct HookScope {
  HookScope() { pellgif::setDecodeWorkerHook(armWorker); }
  ~HookScope() {
    pellgif::setDecodeWorkerHook(nullptr);
    gFault = int(Fault::None);
  }
};

TEST(DecodePool, FaultsOnTheWorkersLeaveTheFramesAndNothingHeld) {
  HookScope hook;
  TempFile file(animation(8));
  const Reading how{.redraw = true};
  gFault = int(Fault::None);
  const std::string clean = readingLog(file.path(), how, 3);
  ASSERT_EQ(clean, readingLog(file.path(), how, 1));
  const std::string cleanPages = pagesLog(file.path(), how, 3);
  ASSERT_EQ(cleanPages, pagesLog(file.path(), how, 1));
  struct Sweep {
    Fault fault;
    int64_t most;
    int64_t step;
  };
  const Sweep sweeps[] = {
      {Fault::Allocation, gMostAllocations.load(), 1},
      {Fault::Heap, gMostHeap.load(), 1},
      {Fault::Open, gMostOpens.load(), 1},
      {Fault::ReadLimit, gMostRead.load(), 7},
  };
  for (const Sweep& sweep : sweeps) {
    ASSERT_GT(sweep.most, 0) << int(sweep.fault);
    for (int64_t n = sweep.fault == Fault::ReadLimit ? 0 : 1; n <= sweep.most; n += sweep.step) {
      SCOPED_TRACE("fault " + std::to_string(int(sweep.fault)) + " at " + std::to_string(n));
      const int32_t files = kernOpenFileCount();
      const int32_t live = kernLiveCount(nullptr, 0);
      gFault = int(sweep.fault);
      gAt = n;
      // A page a worker could not read whole is read again by the reader.
      EXPECT_EQ(readingLog(file.path(), how, 3), clean);
      EXPECT_EQ(pagesLog(file.path(), how, 3), cleanPages);
      EXPECT_EQ(kernOpenFileCount(), files);
      EXPECT_EQ(kernLiveCount(nullptr, 0), live);
    }
  }
}

// ---- a reader dropped with pages in flight ----------------------------------

TEST(DecodePool, AReaderDroppedHalfwayJoinsAndFreesEverything) {
  TempFile file(animation(40));
  const int32_t files = kernOpenFileCount();
  const int32_t live = kernLiveCount(nullptr, 0);
  for (int read : {0, 1, 2, 5, 39}) {
    SCOPED_TRACE(std::to_string(read) + " frames read");
    {
      Reading how;
      how.stopAfter = read;
      (void)readingLog(file.path(), how, 4);
      (void)pagesLog(file.path(), how, 4);
    }
    EXPECT_EQ(kernOpenFileCount(), files);
    EXPECT_EQ(kernLiveCount(nullptr, 0), live);
  }
  // Opened again, or moved over, with pages in flight.
  pellgif::ReadOptions options;
  options.threads = 4;
  pellgif::FrameReader reader(file.path(), options);
  pellgif::Frame frame;
  ASSERT_TRUE(reader.next(frame));
  ASSERT_EQ(reader.tryOpen(file.path(), options), GIF_OK);
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(frame.number, 1);
  reader = pellgif::FrameReader(file.path(), options);
  ASSERT_TRUE(reader.next(frame));
  reader = pellgif::FrameReader();
  EXPECT_EQ(kernOpenFileCount(), files);
  EXPECT_EQ(kernLiveCount(nullptr, 0), live);
}

TEST(DecodePool, FramesIntoTheCallersMemoryRefuseAWrongBuffer) {
  TempFile file(animation(3));
  pellgif::FrameReader reader(file.path(), {});
  const size_t size = size_t(reader.screenWidth()) * size_t(reader.screenHeight()) * 4;
  std::vector<uint8_t> buffer(size + 4, 0);
  EXPECT_EQ(reader.tryNextInto(nullptr, size), GIF_E_NULLARG);
  EXPECT_EQ(reader.tryNextInto(buffer.data(), size - 4), GIF_E_NULLARG);
  EXPECT_EQ(reader.tryNextInto(buffer.data(), size + 4), GIF_E_NULLARG);
  EXPECT_EQ(reader.nextPage(), 1);  // nothing was read
  pellgif::FrameReader plain(file.path(), {});
  pellgif::RgbaImage frame;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(reader.tryNextInto(buffer.data(), size), GIF_OK);
    ASSERT_EQ(plain.tryNext(frame), GIF_OK);
    EXPECT_TRUE(std::equal(frame.pixels.begin(), frame.pixels.end(), buffer.begin())) << n;
    EXPECT_EQ(buffer[size], 0);  // nothing written past the frame
  }
  EXPECT_EQ(reader.tryNextInto(buffer.data(), size), GIF_E_NOPAGE);
  EXPECT_EQ(reader.tryReadInto(buffer.data(), size), GIF_E_NOPAGE);
  EXPECT_EQ(pellgif::FrameReader().tryNextInto(buffer.data(), size), GIF_E_NULLARG);
  // All frames at once: a buffer of every frame left, exactly.
  pellgif::FrameReader all(file.path(), {});
  ASSERT_EQ(all.tryNextInto(buffer.data(), size), GIF_OK);
  std::vector<uint8_t> rest(2 * size);
  EXPECT_EQ(all.tryReadInto(rest.data(), size), GIF_E_NULLARG);
  EXPECT_EQ(all.tryReadInto(nullptr, 2 * size), GIF_E_NULLARG);
  EXPECT_EQ(all.tryReadInto(rest.data(), 2 * size), GIF_OK);
  EXPECT_TRUE(std::equal(frame.pixels.begin(), frame.pixels.end(), rest.begin() + size));
  EXPECT_EQ(all.tryReadInto(rest.data(), 2 * size), GIF_E_NOPAGE);
}

TEST(DecodePool, WorkersFollowTheOption) {
  std::vector<pellgif::DecodeJob> many(10, {1, 1 << 20});
  EXPECT_EQ(pellgif::poolWorkers(1, many), 1);
  EXPECT_EQ(pellgif::poolWorkers(3, many), 3);
  EXPECT_EQ(pellgif::poolWorkers(50, many), 10);  // at most one per page
  EXPECT_EQ(pellgif::poolWorkers(0, many), std::min(pellgif::availableCores(), 10));
  // A small file is read on the calling thread.
  EXPECT_EQ(pellgif::poolWorkers(0, std::vector<pellgif::DecodeJob>(10, {1, 64 * 64})), 1);
  EXPECT_EQ(pellgif::poolWorkers(4, std::vector<pellgif::DecodeJob>(1, {1, 1 << 20})), 1);
  // Frames whose pages are small beside the screen they copy: the copies
  // take longer than the decoding.
  EXPECT_EQ(pellgif::poolWorkers(0, many, uint64_t(9) << 20), 1);
  EXPECT_EQ(pellgif::poolWorkers(0, many, uint64_t(8) << 20),
            std::min(pellgif::availableCores(), 10));
  EXPECT_EQ(pellgif::poolWorkers(2, many, uint64_t(9) << 20), 2);
  EXPECT_GE(pellgif::availableCores(), 1);
}

}  // namespace
}  // namespace pellgif::test
