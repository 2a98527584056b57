// A fault sweep of the C++ library's try level: tryDescribe, tryReadPage,
// trySavePage, tryComment, tryDeleteImage, PageReader, FrameReader and
// Writer run once
// cleanly, then with a failure at each allocation in turn (the kernel's,
// and the C++ heap's: this program replaces operator new so that the nth
// allocation of the calling thread throws std::bad_alloc, or gives null
// where asked for nothing to be thrown), at each open, and with reads and
// writes cut short at byte budgets through the file. Every run must end
// with the clean result or a failure status: no exception out of the
// library, nothing left allocated or open, and, for an edit refused before
// it wrote, the file as it was.
//
// It is a program of its own because of the replaced operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>

#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace {

// The C++ heap's fault: counts of the calling thread, armed by tests only.
thread_local int64_t tNewCalls = 0;
thread_local int64_t tNewFailAt = 0;  // 0: off

bool newFails() { return ++tNewCalls == tNewFailAt && tNewFailAt > 0; }

// Lets the test's own bookkeeping allocate freely between library calls,
// without counting it.
struct Unfaulted {
  int64_t calls = tNewCalls, failAt = tNewFailAt;
  Unfaulted() { tNewFailAt = 0; }
  ~Unfaulted() {
    tNewCalls = calls;
    tNewFailAt = failAt;
  }
};

void* allocate(size_t bytes) {
  if (newFails()) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

void* allocateAligned(size_t bytes, std::align_val_t align) {
  if (newFails()) return nullptr;
  const size_t a = size_t(align);
  return std::aligned_alloc(a, (bytes + a - 1) / a * a);
}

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
void* operator new(size_t bytes, std::align_val_t align) {
  if (void* p = allocateAligned(bytes, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t bytes, std::align_val_t align) {
  if (void* p = allocateAligned(bytes, align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace pellgif::test {
namespace {

// Two image pages (the second interlaced, with a local table and a
// transparent index over a disposal 3 first page) and a text page, with
// comments: every road of the library's readers.
Bytes fixture() {
  std::vector<uint8_t> pixels(20 * 10);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 5 + i / 20) % 8);
  std::vector<uint8_t> small(6 * 6);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(i % 4);
  return GifBuilder()
      .header()
      .screen(20, 12, 0xF2)
      .colorTable(3)
      .loop(3)
      .comment("one")
      .gce(0x0C, 10, 0)
      .image(0, 0, 20, 10)
      .lzwPixels(3, pixels)
      .comment("two")
      .gce(0x09, 20, 2)
      .image(3, 4, 6, 6, 0xC1)
      .colorTable(2)
      .lzwPixels(2, small)
      .plainText(0, 0, 16, 8, 8, 8, 1, 0, "Hi")
      .trailer()
      .bytes();
}

pellgif::Page newPage(uint8_t seed) {
  pellgif::Page image;
  image.width = 7;
  image.height = 5;
  for (int i = 0; i < 35; ++i) image.indices.push_back(uint8_t((i + seed) % 6));
  for (int i = 0; i < 6; ++i)
    image.palette.push_back({uint8_t(i * 11), uint8_t(200 - i * 30), uint8_t(i * 40)});
  image.delay = 30;
  image.transparentIndex = 5;
  return image;
}

std::string text(const pellgif::Page& image) {
  std::ostringstream s;
  s << image.width << 'x' << image.height << '@' << image.left << ',' << image.top << " d"
    << image.delay << " p" << image.disposal << " t" << image.transparentIndex.value_or(-1) << ':';
  for (uint8_t i : image.indices) s << int(i) << ',';
  for (const pellgif::Rgb& e : image.palette)
    s << ' ' << int(e.red) << '.' << int(e.green) << '.' << int(e.blue);
  return s.str();
}

std::string text(const pellgif::FileInfo& d) {
  std::ostringstream s;
  s << d.screenWidth << 'x' << d.screenHeight << " loop" << d.loopCount.value_or(-1) << " pages"
    << d.pageCount();
  for (const pellgif::PageInfo& p : d.pages)
    s << " [" << p.page << ' ' << p.width << 'x' << p.height << ' ' << p.compression << " d"
      << p.delay << " \"" << p.comment.value_or("-") << "\"]";
  return s.str();
}

std::string text(const pellgif::RgbaImage& frame) {
  std::ostringstream s;
  s << frame.width << 'x' << frame.height << ':';
  for (uint8_t b : frame.pixels) s << int(b) << ',';
  return s.str();
}

struct Outcome {
  int32_t status = GIF_OK;
  std::string result;
};

// Runs `body` as a library call: an exception that leaves it fails the test.
Outcome call(const std::function<Outcome()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception out of the library: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "exception out of the library";
  }
  return {GIF_E_NOMEM, {}};
}

struct Operation {
  const char* name;
  bool edits;  // changes the file
  std::function<Outcome(const std::filesystem::path&)> run;
};

std::vector<Operation> operations() {
  using Path = std::filesystem::path;
  std::vector<Operation> ops;
  ops.push_back({"describe", false, [](const Path& p) {
                   pellgif::FileInfo d;
                   const int32_t status = pellgif::tryDescribe(p, d);
                   Unfaulted u;
                   return Outcome{status, text(d)};
                 }});
  ops.push_back({"loadPage", false, [](const Path& p) {
                   Outcome o;
                   for (int page = 1; page <= 3 && o.status == GIF_OK; ++page) {
                     pellgif::Page image;
                     o.status = pellgif::tryReadPage(p, page, image);
                     Unfaulted u;
                     o.result += text(image) + "\n";
                   }
                   return o;
                 }});
  ops.push_back({"comment", false, [](const Path& p) {
                   std::optional<std::string> c;
                   const int32_t status = pellgif::tryComment(p, 2, c);
                   Unfaulted u;
                   return Outcome{status, c.value_or("-")};
                 }});
  ops.push_back({"PageReader", false, [](const Path& p) {
                   pellgif::PageReader reader;
                   Outcome o{reader.tryOpen(p), {}};
                   for (int page = 1; o.status == GIF_OK && page <= reader.pageCount(); ++page) {
                     pellgif::Page image;
                     o.status = reader.tryRead(page, image);
                     Unfaulted u;
                     o.result += text(image) + "\n";
                   }
                   return o;
                 }});
  ops.push_back({"FrameReader", false, [](const Path& p) {
                   pellgif::FrameReader reader;
                   Outcome o{reader.tryOpen(p), {}};
                   for (int i = 0; o.status == GIF_OK && i < reader.frameCount(); ++i) {
                     pellgif::RgbaImage frame;
                     o.status = reader.tryNext(frame);
                     Unfaulted u;
                     o.result += text(frame) + "\n";
                   }
                   return o;
                 }});
  // The pages and options are made outside the fault: only the library's
  // own allocations are failed.
  ops.push_back({"savePage", true, [](const Path& p) {
                   pellgif::Page image;
                   pellgif::SaveOptions options;
                   {
                     Unfaulted u;
                     image = newPage(1);
                     options.append = true;
                     options.comment = "added";
                   }
                   return Outcome{pellgif::trySavePage(p, image, options), {}};
                 }});
  ops.push_back({"savePage, insert", true, [](const Path& p) {
                   pellgif::Page image;
                   {
                     Unfaulted u;
                     image = newPage(2);
                   }
                   pellgif::SaveOptions options;
                   options.placement = pellgif::Placement::Insert;
                   options.pageNumber = 1;
                   return Outcome{pellgif::trySavePage(p, image, options), {}};
                 }});
  ops.push_back({"deletePage", true, [](const Path& p) {
                   return Outcome{pellgif::tryDeleteImage(p, 1), {}};
                 }});
  ops.push_back({"PageWriter", true, [](const Path& p) {
                   pellgif::Writer writer;
                   Outcome o{writer.tryOpen(p), {}};
                   for (uint8_t i = 0; o.status == GIF_OK && i < 3; ++i) {
                     pellgif::Page image;
                     {
                       Unfaulted u;
                       image = newPage(i);
                     }
                     pellgif::SaveOptions options;
                     options.loop = 0;
                     o.status = writer.tryAppend(image, options);
                   }
                   writer.close();
                   return o;
                 }});
  return ops;
}

struct LibraryRun {
  Outcome outcome;
  Bytes file;
  KernCounters kernel{};
  int64_t heapCalls = 0;
};

LibraryRun runOnce(const Operation& op, const Bytes& original, const std::function<void()>& arm) {
  TempFile f(original);
  const int32_t files = kernOpenFileCount();
  const int32_t live = kernLiveCount(nullptr, 0);
  LibraryRun r;
  {
    FaultScope scope;
    tNewCalls = 0;
    arm();
    r.outcome = call([&] { return op.run(f.path()); });
    r.kernel = kernCounters();
    r.heapCalls = tNewCalls;
    tNewFailAt = 0;
  }
  r.file = f.read();
  EXPECT_EQ(kernLiveCount(nullptr, 0), live) << "kernel allocations left";
  EXPECT_EQ(kernOpenFileCount(), files) << "files left open";
  return r;
}

// Checks one faulted run against the clean one.
void expectSound(const Operation& op, const LibraryRun& clean, const LibraryRun& r,
                 const Bytes& original) {
  if (r.outcome.status == GIF_OK) {
    EXPECT_EQ(r.outcome.result, clean.outcome.result);
    EXPECT_EQ(r.file, clean.file);
    return;
  }
  EXPECT_LT(r.outcome.status, 0) << statusName(r.outcome.status);
  if (!op.edits) {
    EXPECT_EQ(r.file, original);
  }
}

// The budgets of a byte sweep: every byte up to 300, then steps.
std::vector<int64_t> budgets(int64_t total) {
  std::vector<int64_t> out;
  for (int64_t n = 0; n <= total; n += n < 300 ? 1 : 37) out.push_back(n);
  return out;
}

TEST(ApiFaults, EveryAllocationOpenReadAndWrite) {
  const Bytes original = fixture();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    const LibraryRun clean = runOnce(op, original, [] {});
    ASSERT_EQ(clean.outcome.status, GIF_OK) << statusName(clean.outcome.status);
    for (int64_t n = 1; n <= clean.kernel.allocations; ++n) {
      SCOPED_TRACE("kernel allocation " + std::to_string(n));
      expectSound(op, clean, runOnce(op, original, [n] { kernFaultAllocation(n); }), original);
    }
    for (int64_t n = 1; n <= clean.heapCalls; ++n) {
      SCOPED_TRACE("heap allocation " + std::to_string(n));
      expectSound(op, clean, runOnce(op, original, [n] { tNewFailAt = n; }), original);
    }
    for (int64_t n = 1; n <= clean.kernel.opens; ++n) {
      SCOPED_TRACE("open " + std::to_string(n));
      expectSound(op, clean, runOnce(op, original, [n] { kernFaultOpen(n); }), original);
    }
    for (int64_t n : budgets(clean.kernel.bytesRead)) {
      SCOPED_TRACE("bytes readable " + std::to_string(n));
      expectSound(op, clean, runOnce(op, original, [n] { kernFaultReadLimit(n); }), original);
    }
    for (int64_t n : budgets(clean.kernel.bytesWritten)) {
      SCOPED_TRACE("bytes writable " + std::to_string(n));
      expectSound(op, clean, runOnce(op, original, [n] { kernFaultWriteLimit(n); }), original);
    }
  }
}

}  // namespace
}  // namespace pellgif::test
