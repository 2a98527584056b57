// The decode pool of the frame reader: the pages of one file decoded ahead
// on worker threads, each worker with a page session (a FileContext and
// the state the filter keeps in it) of its own, since the filter's
// contexts are never shared between threads. Each worker takes the next
// page not yet taken and walks its own state forward to it, so every
// worker reads the file once, in order. A window bounds what is held: at
// most two pages per worker decoded or being decoded ahead of the page
// the reader takes next, and no more pixels than kWindowPixels unless the
// page is the very one the reader waits for. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "inner.h"

namespace pellgif {

// One page for the pool: its number and its pixels (width x height as
// described), which count against the window.
struct DecodeJob {
  int page = 0;
  uint64_t pixels = 0;
};

// A page as a worker decoded it: the load's status, where the filter
// stopped reading (PageSession::stopPosition) and the page with its
// indices. Clean when the load read the page whole: status GIF_OK with no
// damage tolerated on the way.
struct DecodedPage {
  int32_t status = GIF_OK;
  int32_t stop = 0;
  Page page;
  // The page's pixels in the colours the frame reader draws them with
  // (colourOf, every index opaque), made on the worker for a clean page
  // of at most kColourPixels; empty otherwise.
  std::vector<uint8_t> rgba;
  // The same colours once more, made beside them for a page that covers
  // the screen of the pool's frames (DecodePool::start) without a
  // transparent index and does not restore what was under it, unless it
  // is the last job: that page is the frame, which the reader then hands
  // over without copying the screen. Empty otherwise.
  std::vector<uint8_t> frame;
  // Where the worker wrote that frame instead, when the pool writes frames
  // into the caller's memory (FrameCopies::into); null otherwise.
  uint8_t* frameAt = nullptr;
  bool clean() const { return status == GIF_OK && stop == 0; }
};

// The frames the workers make beside the colours, for pages that are the
// frame by themselves (DecodedPage::frame): none when `width` is 0. With
// `into`, frame n (n = firstPage, ..., firstPage + count - 1) is written
// at into + (n - firstPage) x width x height x 4 rather than into a buffer
// of its own; the memory must outlive the pool.
struct FrameCopies {
  int width = 0, height = 0;
  uint8_t* into = nullptr;
  int firstPage = 0;
  int count = 0;
};

// The most pixels the pool holds decoded or being decoded ahead.
inline constexpr uint64_t kWindowPixels = uint64_t(1) << 24;
// The largest page whose colours a worker makes (4 bytes a pixel beside
// its index).
inline constexpr uint64_t kColourPixels = uint64_t(1) << 22;

// The cores this process may run on (sched_getaffinity), at least 1.
PELLGIF_INNER int availableCores();

// The workers a read of `jobs` asks for with `threads` (ReadOptions::threads):
// 0 picks one per core, but no more than the pages' pixels keep busy, and
// none when each frame copies a screen of `screenPixels` (0: no frames)
// that is more than eight times the page drawn on it on average, since
// the copies on the reader's thread then take longer than the decoding;
// a number above 0 is taken as it is. Never more than the pages; 1 or
// less means no pool.
PELLGIF_INNER int poolWorkers(int threads, const std::vector<DecodeJob>& jobs,
                              uint64_t screenPixels = 0);

class DecodePool {
 public:
  // Starts `workers` threads on `jobs`, pages of `path` in increasing
  // order, read as a PageReader with `tolerant` and `maxPixels` reads
  // them, each with its colours (DecodedPage::rgba) when `colours`, and
  // a copy of them as a frame as `frames` says. Null when not even one
  // thread could be started (or its records not allocated): the caller
  // reads the pages itself.
  PELLGIF_INNER static std::unique_ptr<DecodePool> start(const std::filesystem::path& path,
                                                         bool tolerant, uint64_t maxPixels,
                                                         std::vector<DecodeJob> jobs, int workers,
                                                         bool colours, FrameCopies frames = {});
  // Stops the workers (a page being decoded stops at its next row) and
  // joins them; every page held and every worker's file and state are
  // released.
  PELLGIF_INNER ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // The page of job `index` (jobs are taken in order, each once), waiting
  // for it to be decoded; its room in the window is freed. Never throws.
  PELLGIF_INNER void take(size_t index, DecodedPage& out);
  // Hands a page's buffer back for the workers to decode into again, so
  // that pages do not cost fresh memory each. Never throws.
  PELLGIF_INNER void recycle(std::vector<uint8_t>&& buffer);
  // The page number of job `index`, or 0 past the last.
  PELLGIF_INNER int pageOf(size_t index) const;
  // The threads that were started.
  PELLGIF_INNER int workers() const;

  struct Shared;

 private:
  DecodePool() = default;
  std::unique_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

// For tests: called at the start and at the end of each worker thread
// (`starting` true, then false) with the worker's number from 0, on that
// thread, so that a test can arm the kernel's fault injection there and
// read its counters. Null (the default) calls nothing.
using DecodeWorkerHook = void (*)(int worker, bool starting);
PELLGIF_INNER void setDecodeWorkerHook(DecodeWorkerHook hook);

}  // namespace pellgif
