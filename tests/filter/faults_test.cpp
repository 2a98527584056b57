// The exports under the kernel's file faults: a failed seek, truncation
// (0-count write), stat or close flush at every call that makes one, and
// the short-read mode in which the OS hands on reads in small pieces. Each
// main path of every export (describe with fltInfo, load every page,
// comments, save a new file, append, insert, replace, delete) runs once
// cleanly and then with the fault at call 1, 2, ... until the fault no
// longer fires. Each run must end with the clean result or a failure
// status, leave nothing allocated or open, and leave the file as the
// status promises: the clean result's bytes on success, the file as it
// was after a refused edit. Short reads must change nothing at all.
// Also: a fault armed in one thread leaves the calls of another alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "gif_builder.h"
#include "host.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// Three image pages (one interlaced, one with a local table), a text page,
// comments and a looping block; large enough that the walks read in more
// than one piece.
Bytes fixture() {
  std::vector<uint8_t> pixels(40 * 30);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + i / 40) % 16);
  std::vector<uint8_t> small(8 * 8);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(i % 4);
  return GifBuilder()
      .header()
      .screen(40, 30, 0xF3)
      .colorTable(4)
      .loop(0)
      .comment("first comment")
      .gce(0x05, 10, 3)
      .image(0, 0, 40, 30)
      .lzwPixels(4, pixels, 50)
      .comment(std::string(300, 'c'), 100)
      .gce(0x08, 20, 0)
      .image(2, 3, 8, 8, 0x40)  // interlaced
      .lzwPixels(4, small)
      .plainText(0, 0, 32, 16, 8, 16, 1, 0, "Text")
      .gce(0x00, 30, 0)
      .image(1, 1, 8, 8, 0x81)  // a local table of 4 entries
      .colorTable(2)
      .lzwPixels(2, small)
      .trailer()
      .bytes();
}

// What one run of an operation gave: its status, and what it read.
struct Outcome {
  int32_t status = GIF_OK;
  std::string result;
};

std::string describeImage(const pellhost::Image& image) {
  std::ostringstream s;
  s << image.width << 'x' << image.height << '@' << image.left << ',' << image.top << " d"
    << image.delay << " p" << image.disposal << " t" << image.transparentIndex.value_or(-1) << " c"
    << image.colorCount << ':';
  for (uint8_t i : image.indices) s << char('a' + i % 26);
  for (const PaletteEntry& e : image.palette)
    s << ' ' << int(e.red) << '.' << int(e.green) << '.' << int(e.blue);
  return s.str();
}

std::string describeFile(const pellhost::FileDescription& d) {
  std::ostringstream s;
  s << d.screen.width << 'x' << d.screen.height << " loop" << d.loopCount.value_or(-1) << " pages"
    << d.pageCount << " bg" << d.backgroundIndex << " global" << d.hasGlobalPalette;
  for (const pellhost::PageInfo& p : d.pages)
    s << " [" << p.page << ' ' << p.width << 'x' << p.height << ' ' << p.bitsPerPixel << ' '
      << p.compression << " text" << p.text << " at" << p.left << ',' << p.top << " d" << p.delay
      << " p" << p.disposal << " t" << p.transparentIndex.value_or(-1) << " \""
      << p.comment.value_or("-") << "\"]";
  return s.str();
}

pellhost::Image newPage(int width, int height, uint8_t seed) {
  pellhost::Image image;
  image.width = width;
  image.height = height;
  image.indices.resize(size_t(width) * size_t(height));
  for (size_t i = 0; i < image.indices.size(); ++i) image.indices[i] = uint8_t((i + seed) % 16);
  for (int i = 0; i < 16; ++i)
    image.palette.push_back({uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5), 0});
  image.colorCount = 16;
  image.delay = 40;
  image.disposal = 1;
  return image;
}

// What a failure promises of the file.
enum class Leaves { Original, PageAtTheEnd, Anything };

struct Operation {
  const char* name;
  std::function<Outcome(const std::filesystem::path&)> run;
  // Failure statuses it may give under a file fault.
  std::set<int32_t> failures;
  std::function<Leaves(int32_t)> leaves;
};

Leaves always(int32_t) { return Leaves::Original; }
Leaves never(int32_t) { return Leaves::Anything; }
// A delete refused before it moved a byte keeps the file; one whose write
// failed part way may leave it partly moved, and says so.
Leaves unlessWriteFailed(int32_t status) {
  return status == GIF_E_WRITE ? Leaves::Anything : Leaves::Original;
}
// A placement that finds no page leaves the new page at the end.
Leaves placement(int32_t status) {
  return status == GIF_E_NOPAGE ? Leaves::PageAtTheEnd : unlessWriteFailed(status);
}

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  ops.push_back({"describe",
                 [](const std::filesystem::path& p) {
                   pellhost::FileDescription d;
                   const int32_t status = pellhost::describe(p, d);
                   return Outcome{status, describeFile(d)};
                 },
                 {GIF_E_READ, GIF_E_OPEN},
                 always});
  ops.push_back({"load every page",
                 [](const std::filesystem::path& p) {
                   Outcome o;
                   for (int page = 1; page <= 4 && o.status == GIF_OK; ++page) {
                     pellhost::Image image;
                     o.status = pellhost::loadPage(p, page, image);
                     if (o.status == GIF_OK) o.result += describeImage(image) + "\n";
                   }
                   return o;
                 },
                 {GIF_E_READ, GIF_E_OPEN},
                 always});
  ops.push_back({"comments",
                 [](const std::filesystem::path& p) {
                   Outcome o;
                   for (int page = 1; page <= 4 && o.status == GIF_OK; ++page) {
                     std::optional<std::string> text;
                     o.status = pellhost::comment(p, page, text);
                     o.result += text.value_or("-") + "\n";
                   }
                   return o;
                 },
                 {GIF_E_READ, GIF_E_OPEN},
                 always});
  auto save = [](pellhost::SaveOptions options) {
    return [options](const std::filesystem::path& p) {
      return Outcome{pellhost::savePage(p, newPage(12, 9, 3), options), {}};
    };
  };
  pellhost::SaveOptions fresh;
  fresh.loop = 2;
  fresh.comment = "new";
  fresh.globalPalette = true;
  ops.push_back({"save a new file", save(fresh), {GIF_E_WRITE, GIF_E_CREATE}, never});
  pellhost::SaveOptions append;
  append.append = true;
  append.comment = "added";
  ops.push_back({"append", save(append), {GIF_E_WRITE, GIF_E_CREATE, GIF_E_READ}, always});
  pellhost::SaveOptions insert;
  insert.placement = pellhost::Placement::Insert;
  insert.pageNumber = 1;
  insert.interlace = true;
  ops.push_back({"insert at page 1",
                 save(insert),
                 {GIF_E_WRITE, GIF_E_CREATE, GIF_E_READ, GIF_E_NOPAGE},
                 placement});
  pellhost::SaveOptions replace;
  replace.placement = pellhost::Placement::Replace;
  replace.pageNumber = 2;
  ops.push_back({"replace page 2",
                 save(replace),
                 {GIF_E_WRITE, GIF_E_CREATE, GIF_E_READ, GIF_E_NOPAGE},
                 placement});
  ops.push_back({"delete page 2",
                 [](const std::filesystem::path& p) {
                   return Outcome{pellhost::deletePage(p, 2), {}};
                 },
                 {GIF_E_WRITE, GIF_E_CREATE, GIF_E_READ, GIF_E_NOPAGE},
                 unlessWriteFailed});
  return ops;
}

struct Knob {
  const char* name;
  void (*arm)(int64_t);
  int64_t KernCounters::*count;
};
const Knob kKnobs[] = {
    {"seek", kernFaultSeek, &KernCounters::seekCalls},
    {"truncation", kernFaultTruncate, &KernCounters::truncations},
    {"stat", kernFaultStat, &KernCounters::statCalls},
    {"close flush", kernFaultClose, &KernCounters::closeCalls},
};

struct FaultedRun {
  Outcome outcome;
  Bytes file;
  KernCounters counters{};
};

FaultedRun runOnce(const Operation& op, const Bytes& original, const std::function<void()>& arm) {
  TempFile f(original);
  const int32_t files = kernOpenFileCount();
  FaultScope scope;
  arm();
  FaultedRun r;
  r.outcome = op.run(f.path());
  r.counters = kernCounters();
  kernFaultReset();
  r.file = f.read();
  EXPECT_EQ(filterLiveCount(), 0) << "filter blocks left";
  EXPECT_EQ(kernOpenFileCount(), files) << "files left open";
  return r;
}

TEST(ExportFaults, EveryFileFaultGivesAStatusAndKeepsWhatItPromises) {
  const Bytes original = fixture();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    const FaultedRun clean = runOnce(op, original, [] {});
    ASSERT_EQ(clean.outcome.status, GIF_OK) << statusName(clean.outcome.status);
    for (const Knob& knob : kKnobs) {
      SCOPED_TRACE(knob.name);
      // Ends once the fault's call number passes the calls the operation
      // makes; the clean run bounds that.
      for (int64_t n = 1;; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        const FaultedRun r = runOnce(op, original, [&] { knob.arm(n); });
        if (r.counters.*knob.count < n) {
          // The fault never fired: the run was a clean one.
          EXPECT_EQ(r.outcome.status, GIF_OK);
          EXPECT_EQ(r.file, clean.file);
          break;
        }
        ASSERT_LE(n, clean.counters.*knob.count + 8) << "more calls than a clean run makes";
        if (r.outcome.status == GIF_OK) {
          EXPECT_EQ(r.outcome.result, clean.outcome.result);
          EXPECT_EQ(r.file, clean.file) << "a success must leave the clean result";
          continue;
        }
        EXPECT_TRUE(op.failures.count(r.outcome.status)) << statusName(r.outcome.status);
        switch (op.leaves(r.outcome.status)) {
          case Leaves::Original:
            EXPECT_EQ(r.file, original) << "a refused edit must keep the file";
            break;
          case Leaves::PageAtTheEnd:
            // The old bytes up to the trailer, and the new page after them.
            ASSERT_GT(r.file.size(), original.size());
            EXPECT_TRUE(std::equal(original.begin(), original.end() - 1, r.file.begin()));
            EXPECT_EQ(r.file.back(), 0x3B);
            break;
          case Leaves::Anything:
            break;
        }
      }
    }
  }
}

TEST(ExportFaults, ShortReadsChangeNothing) {
  const Bytes original = fixture();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    const FaultedRun clean = runOnce(op, original, [] {});
    ASSERT_EQ(clean.outcome.status, GIF_OK) << statusName(clean.outcome.status);
    for (int32_t most : {1, 2, 7, 300}) {
      SCOPED_TRACE("reads of up to " + std::to_string(most));
      const FaultedRun r = runOnce(op, original, [most] { kernFaultShortReads(most); });
      EXPECT_EQ(r.outcome.status, GIF_OK) << statusName(r.outcome.status);
      EXPECT_EQ(r.outcome.result, clean.outcome.result);
      EXPECT_EQ(r.file, clean.file);
    }
  }
}

// One thread loads every page again and again under ever other faults
// (allocations, opens, byte limits, seeks, short reads); the other loads
// them with none armed and must get the clean result every time.
TEST(ExportFaults, AFaultInOneThreadNeverReachesAnother) {
  TempFile f(fixture());
  const Operation load = operations()[1];
  const Outcome clean = load.run(f.path());
  ASSERT_EQ(clean.status, GIF_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> faulted{0};
  std::thread noisy([&] {
    for (int64_t round = 0; !stop.load(); ++round) {
      kernFaultReset();
      const int64_t n = 1 + round % 40;
      switch (round % 5) {
        case 0:
          kernFaultAllocation(n);
          break;
        case 1:
          kernFaultOpen(1 + n % 4);
          break;
        case 2:
          kernFaultReadLimit(n * 37);
          break;
        case 3:
          kernFaultSeek(n);
          break;
        case 4:
          kernFaultShortReads(int32_t(n));
          break;
      }
      if (load.run(f.path()).status != GIF_OK) ++faulted;
    }
    kernFaultReset();
  });
  int differed = 0;
  for (int i = 0; i < 80; ++i) {
    const Outcome o = load.run(f.path());
    if (o.status != GIF_OK || o.result != clean.result) ++differed;
  }
  // The noisy thread must have failed some of its own loads meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (faulted.load() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  noisy.join();
  EXPECT_GE(faulted.load(), 20);
  EXPECT_EQ(differed, 0);
}

}  // namespace
}  // namespace pellgif::test
