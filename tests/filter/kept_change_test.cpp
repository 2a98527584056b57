// A state kept across pages (GIF_CONTEXT_KEEP_STATE) while the file
// changes under it: rewritten in place with the same length, cut short,
// grown, or replaced by another file renamed over its name. Every page
// loaded through the kept state after the change is what the plain
// calling order gives on the file as it is now; no load reports GIF_OK
// with pixels of the file as it was, or of a mixture of both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "kernel.h"
#include "kernel_testing.h"
#include "test_util.h"

namespace {

using pellgif::test::Bytes;
using pellgif::test::filterLiveCount;
using pellgif::test::GifBuilder;
using pellgif::test::statusName;
using pellgif::test::TempFile;

// What one load handed over: its status, the page described, and the
// page's rows and fields.
struct Page {
  int32_t status = 0;
  int32_t described = 0;
  int32_t width = 0, height = 0;
  Bytes indices;
  int32_t colorCount = 0, left = 0, top = 0, delay = 0, disposal = 0;
  uint32_t flags = 0, transparent = 0;
  std::vector<uint32_t> palette;
  bool operator==(const Page&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Page& p) {
  return os << "status " << p.status << " page " << p.described << " " << p.width << "x" << p.height
            << " colours " << p.colorCount << " delay " << p.delay;
}

int32_t keepRow(FileInfoRecord*, BitmapRecord* bm, uint8_t* row, int32_t, int32_t index, int32_t,
                uintptr_t user) {
  auto* page = reinterpret_cast<Page*>(user);
  if (index < 0 || index >= bm->height) return 1;
  std::copy(row, row + bm->width, page->indices.begin() + ptrdiff_t(index) * bm->width);
  return 1;
}

// Loads page `page` of `name` into a bitmap of `width` x `height` through
// `context` (fltLoad walks itself when the context holds nothing).
void loadInto(const wchar_t* name, int page, FileContext& context, FileOptions& options,
              FileInfoRecord& info, Page& out) {
  out.indices.assign(size_t(out.width) * size_t(out.height), 0);
  BitmapRecord bitmap{};
  bitmap.width = out.width;
  bitmap.height = out.height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = kernBytesPerLine(out.width, 1, out.width, 8);
  options.pageNumber = page;
  context.pageNumber = page;
  LoadRequest load{name, &bitmap, keepRow,  reinterpret_cast<uintptr_t>(&out),
                   0,    &info,   &context, &options};
  out.status = fltLoad(&load);
  out.described = info.pageNumber;
  out.colorCount = bitmap.colorCount;
  out.left = bitmap.left;
  out.top = bitmap.top;
  out.delay = bitmap.delay;
  out.disposal = bitmap.disposal;
  out.flags = bitmap.flags;
  out.transparent = bitmap.transparentColor;
  for (int i = 0; i < std::clamp(bitmap.colorCount, 0, 256); ++i) {
    const PaletteEntry& e = bitmap.palette[i];
    out.palette.push_back(uint32_t(e.red) << 16 | uint32_t(e.green) << 8 | e.blue);
  }
}

// A host's reading session, as a host library runs one: its own handle
// for fltInfo, one context that keeps the state, and each page described,
// then loaded into a bitmap of the size described.
class Session {
 public:
  explicit Session(const TempFile& file) : name_(file.wide()) {
    handle_ = kernOpenFile(name_.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    context_.flags = GIF_CONTEXT_KEEP_STATE;
  }
  ~Session() {
    if (context_.filterData) fltFreeData(context_.filterData, 0);
    if (handle_ != -1) kernCloseFile(handle_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // `between` runs after the description and before the load.
  Page load(int page, const std::function<void()>& between = {}) {
    Page out;
    FileInfoRecord info{};
    options_.pageNumber = page;
    context_.pageNumber = page;
    context_.lastInfo = context_.filterData ? &last_ : nullptr;
    InfoRequest request{handle_, &info, &context_, &options_};
    out.status = fltInfo(&request);
    if (out.status != GIF_OK) return out;
    // The state now stands at the page described, whichever it is.
    if (context_.filterData) last_ = info;
    context_.lastInfo = context_.filterData ? &last_ : nullptr;
    if (info.pageNumber != page) {
      out.status = GIF_E_NOPAGE;
      out.described = info.pageNumber;
      return out;
    }
    out.width = info.width;
    out.height = info.height;
    if (between) between();
    loadInto(name_.c_str(), page, context_, options_, last_, out);
    context_.lastInfo = context_.filterData ? &last_ : nullptr;
    return out;
  }

 private:
  std::wstring name_;
  int32_t handle_ = -1;
  FileContext context_{};
  FileOptions options_{};
  FileInfoRecord last_{};
};

// The plain calling order on the file as it is: a fresh handle and
// context for the description, the load walking on its own.
Page plainPage(const TempFile& file, int page) {
  Page out;
  FileInfoRecord info{};
  FileOptions options{};
  options.pageNumber = page;
  const int32_t handle = kernOpenFile(file.name(), KERN_OPEN_READ, KERN_PERM_READ);
  if (handle == -1) return out;
  InfoRequest request{handle, &info, nullptr, &options};
  out.status = fltInfo(&request);
  kernCloseFile(handle);
  if (out.status != GIF_OK) return out;
  if (info.pageNumber != page) {
    out.status = GIF_E_NOPAGE;
    out.described = info.pageNumber;
    return out;
  }
  out.width = info.width;
  out.height = info.height;
  FileContext context{};
  FileInfoRecord loadInfo{};
  loadInto(file.name(), page, context, options, loadInfo, out);
  // An early failure leaves the state in the context.
  if (context.filterData) fltFreeData(context.filterData, 0);
  return out;
}

// The page of the file as it is, loaded on its own into a bitmap of the
// size the session used.
Page plainPageInto(const TempFile& file, int page, int32_t width, int32_t height) {
  Page out;
  out.width = width;
  out.height = height;
  FileContext context{};
  FileOptions options{};
  FileInfoRecord info{};
  loadInto(file.name(), page, context, options, info, out);
  if (context.filterData) fltFreeData(context.filterData, 0);
  return out;
}

// Pages of a few sizes, each after its own Graphic Control Extension;
// page 3 has a local colour table and page 5 is interlaced. `seed`
// changes every pixel; `flip` maps each index i to 3 - i, which keeps
// every code stream's length.
std::vector<Bytes> pageBlocks(int pages, int seed, bool flip = false) {
  std::vector<Bytes> out;
  for (int p = 0; p < pages; ++p) {
    const uint16_t w = uint16_t(6 + (p * 5) % 9), h = uint16_t(4 + (p * 3) % 7);
    Bytes pixels(size_t(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = uint8_t((i * (size_t(seed) + 3) + size_t(p) * 7 + i / 5) % 4);
    if (flip)
      for (uint8_t& v : pixels) v = uint8_t(3 - v);
    GifBuilder b;
    b.gce(uint8_t(p % 2), uint16_t(10 * p + seed), uint8_t(p % 4));
    if (p == 2) {
      b.image(uint16_t(p), 1, w, h, 0x80 | 1).colorTable(2);
    } else {
      b.image(uint16_t(p), 1, w, h, p == 4 ? 0x40 : 0);
    }
    b.lzwPixels(2, pixels, 40);
    out.push_back(b.bytes());
  }
  return out;
}

Bytes gifOf(const std::vector<Bytes>& pages, int tableSeed = 0) {
  GifBuilder b;
  b.header().screen(20, 12, 0x81);
  std::vector<uint32_t> rgb;
  for (int i = 0; i < 4; ++i) rgb.push_back(uint32_t(0x102030 * (i + 1) + 0x050505 * tableSeed));
  b.colorTable(rgb);
  for (const Bytes& page : pages) b.raw(page);
  return b.trailer().bytes();
}

// Writes `bytes` over the file from its first byte, through the same
// inode, and ends it after them.
void rewriteInPlace(const TempFile& file, const Bytes& bytes) {
  std::FILE* f = std::fopen(file.path().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fflush(f), 0);
  ASSERT_EQ(ftruncate(fileno(f), off_t(bytes.size())), 0);
  std::fclose(f);
}

// Writes `bytes` to a new file beside it and renames that over the name.
void renameOver(const TempFile& file, const Bytes& bytes) {
  const std::filesystem::path moved = file.path().string() + ".new";
  {
    std::ofstream out(moved, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::filesystem::rename(moved, file.path());
}

struct Change {
  const char* name;
  std::function<Bytes(const Bytes&)> next;  // the file's bytes after the change
  bool renamed;                             // another file renamed over the name
};

const std::vector<Bytes> kPages = pageBlocks(6, 0);
const Bytes kBefore = gifOf(kPages);

std::vector<Change> changes() {
  return {
      {"colours rewritten, same length", [](const Bytes&) { return gifOf(kPages, 7); }, false},
      {"pixels rewritten, same length", [](const Bytes&) { return gifOf(pageBlocks(6, 0, true)); },
       false},
      {"pages in another order, same length",
       [](const Bytes&) {
         std::vector<Bytes> order = kPages;
         std::rotate(order.begin(), order.begin() + 2, order.end());
         return gifOf(order);
       },
       false},
      {"overwritten with 0xFF", [](const Bytes& b) { return Bytes(b.size(), 0xFF); }, false},
      {"cut short in page 4",
       [](const Bytes& b) {
         const size_t cut = 13 + 12;
         size_t at = cut;
         for (int p = 0; p < 3; ++p) at += kPages[size_t(p)].size();
         return Bytes(b.begin(), b.begin() + ptrdiff_t(at + kPages[3].size() / 2));
       },
       false},
      {"grown by more pages",
       [](const Bytes&) {
         std::vector<Bytes> more = kPages;
         for (const Bytes& p : pageBlocks(3, 2)) more.push_back(p);
         return gifOf(more);
       },
       false},
      {"another, longer file in place", [](const Bytes&) { return gifOf(pageBlocks(9, 3), 2); },
       false},
      {"another file of the same length renamed over",
       [](const Bytes&) {
         std::vector<Bytes> order = kPages;
         std::rotate(order.begin(), order.begin() + 3, order.end());
         return gifOf(order, 1);
       },
       true},
      {"a longer file renamed over", [](const Bytes&) { return gifOf(pageBlocks(9, 4), 3); }, true},
  };
}

// Pages loaded after the change: on, past the end, back, and on again.
constexpr int kAfter[] = {4, 5, 6, 7, 2, 6, 8, 1, 3};

void apply(const Change& change, const TempFile& file, const Bytes& next) {
  if (change.renamed)
    renameOver(file, next);
  else
    rewriteInPlace(file, next);
}

TEST(KeptStateChange, PagesAfterAChangeAreThoseOfTheFileAsItIs) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    const Bytes next = change.next(kBefore);
    ASSERT_FALSE(next.empty());
    ASSERT_NE(next, kBefore);
    TempFile file(kBefore);
    {
      Session session(file);
      for (int p = 1; p <= 3; ++p) ASSERT_EQ(session.load(p), plainPage(file, p)) << p;
      apply(change, file, next);
      for (int p : kAfter) {
        SCOPED_TRACE(p);
        const Page kept = session.load(p);
        if (!change.renamed) {
          // The session's handle sees the same file: the kept state gives
          // what the plain order gives, failures included.
          const Page plain = plainPage(file, p);
          EXPECT_EQ(statusName(kept.status), statusName(plain.status));
          EXPECT_TRUE(kept == plain);
        } else if (kept.status == GIF_OK) {
          // The session describes from the file it opened, now gone from
          // the name; the load reads the file the name names.
          EXPECT_TRUE(kept == plainPageInto(file, p, kept.width, kept.height));
        }
      }
    }
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

// The file changes after a page has been described and before it is
// loaded: the load notices and reads the page of the file as it is.
TEST(KeptStateChange, AChangeBetweenDescriptionAndLoad) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    const Bytes next = change.next(kBefore);
    TempFile file(kBefore);
    {
      Session session(file);
      for (int p = 1; p <= 3; ++p) ASSERT_EQ(session.load(p).status, GIF_OK);
      Page kept = session.load(4, [&] { apply(change, file, next); });
      if (kept.status == GIF_OK) {
        EXPECT_TRUE(kept == plainPageInto(file, 4, kept.width, kept.height)) << kept;
      }
      for (int p : {5, 1}) {
        SCOPED_TRACE(p);
        kept = session.load(p);
        if (kept.status == GIF_OK) {
          EXPECT_TRUE(kept == plainPageInto(file, p, kept.width, kept.height)) << kept;
        }
      }
    }
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

// When the OS cannot give a stamp, the kept state is not relied on: the
// page is found afresh. Every page is what the plain order gives, or a
// failure where the fault hit an open.
TEST(KeptStateChange, AStampThatCannotBeHadWalksAfresh) {
  TempFile file(kBefore);
  std::vector<Page> plain;
  for (int p = 1; p <= 7; ++p) plain.push_back(plainPage(file, p));
  for (int64_t n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    {
      Session session(file);
      pellgif::test::FaultScope scope;
      kernFaultStat(n);
      for (int p = 1; p <= 7; ++p) {
        const Page got = session.load(p);
        EXPECT_TRUE(got == plain[size_t(p - 1)] || got.status != GIF_OK) << p;
      }
    }
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

// A real animation rewritten in place with another, page after page
// through one session: each page is the current file's.
TEST(KeptStateChange, CorpusAnimationRewrittenWhileRead) {
  const auto files = pellgif::test::corpusFiles();
  std::vector<Bytes> animations;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    if (name == "welcome2.gif" || name == "treescap-interlaced.gif" || name == "fire.gif")
      animations.push_back(pellgif::test::readFileBytes(path));
  }
  if (animations.size() < 2) GTEST_SKIP() << "corpus not present";
  for (size_t a = 0; a < animations.size(); ++a) {
    const Bytes& first = animations[a];
    const Bytes& second = animations[(a + 1) % animations.size()];
    TempFile file(first);
    {
      Session session(file);
      for (int p = 1; p <= 12; ++p) {
        SCOPED_TRACE(p);
        if (p == 3) rewriteInPlace(file, second);
        if (p == 6) rewriteInPlace(file, Bytes(second.size(), 0xFF));
        if (p == 8) rewriteInPlace(file, first);
        const Page kept = session.load(p);
        const Page plain = plainPage(file, p);
        EXPECT_EQ(statusName(kept.status), statusName(plain.status));
        EXPECT_TRUE(kept == plain) << kept << " / " << plain;
      }
    }
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

}  // namespace
