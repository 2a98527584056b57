// The frame reader's decode pool; see decode_pool.h.
#include "decode_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

namespace pellgif {
namespace {

// A worker is worth its start (a thread, a file opened, a walk of the
// file) for about this many pixels to decode: a few hundred microseconds.
constexpr uint64_t kPixelsPerWorker = uint64_t(1) << 18;
// Pages held per worker, decoded or being decoded ahead of the reader.
constexpr size_t kPagesPerWorker = 2;
// Buffers kept for reuse per page held: its indices, its colours and its
// frame.
constexpr size_t kSpares = 3;

std::atomic<DecodeWorkerHook> workerHook{nullptr};

struct Slot {
  size_t job = SIZE_MAX;  // the job whose page this slot holds, or SIZE_MAX
  bool ready = false;     // decoded: `page` holds it
  DecodedPage page;
};

}  // namespace

struct DecodePool::Shared {
  std::filesystem::path path;
  bool tolerant = false;
  uint64_t maxPixels = kDefaultMaxPixels;
  bool colours = true;  // each page with its colours
  FrameCopies frames;   // the frames the workers make
  std::vector<DecodeJob> jobs;

  std::mutex lock;
  std::condition_variable work;     // a worker may take a job, or must stop
  std::condition_variable decoded;  // a slot became ready
  size_t nextJob = 0;               // the next job to hand out
  size_t taken = 0;                 // jobs the reader has taken: their slots are free
  size_t limit = 0;                 // jobs at or past this are not handed out
  uint64_t inFlight = 0;            // weight of the jobs handed out and not taken
  bool stopping = false;
  std::atomic<bool> stop{false};  // read by the workers' row hooks
  std::vector<Slot> slots;        // the window: job j in slot j % size
  bool readerWaiting = false;     // the reader sleeps on `decoded`
  // Buffers of pages the reader is done with, for the next pages; room
  // for kSpares per slot is reserved, so that handing one back allocates
  // nothing.
  std::vector<std::vector<uint8_t>> spare;

  // A worker may take the next job: inside the window, and within the
  // pixels unless it is the job the reader takes next.
  // The smallest spare buffer that holds `bytes` without growing, or an
  // empty one; under the lock.
  std::vector<uint8_t> spareFor(size_t bytes) {
    size_t best = spare.size();
    for (size_t i = 0; i < spare.size(); ++i)
      if (spare[i].capacity() >= bytes &&
          (best == spare.size() || spare[i].capacity() < spare[best].capacity()))
        best = i;
    if (best == spare.size()) return {};
    std::vector<uint8_t> out = std::move(spare[best]);
    if (best + 1 != spare.size()) spare[best] = std::move(spare.back());
    spare.pop_back();
    return out;
  }

  // What a job counts against the window: its pixels, twice when the
  // workers may make its frame in a buffer of its own beside its colours,
  // so that those copies take no more memory than the pages would.
  uint64_t weight(size_t job) const {
    return jobs[job].pixels * (frames.width > 0 && !frames.into ? 2 : 1);
  }

  bool isReady(size_t job) const {
    const Slot& slot = slots[job % slots.size()];
    return slot.job == job && slot.ready;
  }
  // The page the reader waits for (job `taken`) is ready: a worker wakes
  // the reader for that page only, not for every page it finishes.
  bool readerMayGo() const { return isReady(taken); }

  bool mayTake() const {
    if (nextJob >= limit) return false;
    if (nextJob >= taken + slots.size()) return false;
    return nextJob == taken || inFlight + weight(nextJob) <= kWindowPixels;
  }
};

namespace {

// Decodes one page on the worker's own session, opened at its first page.
void decodePage(DecodePool::Shared& s, PageSession& session, bool& opened, int32_t& openStatus,
                int page, bool lastJob, DecodedPage& out) {
  if (!opened) {
    opened = true;
    openStatus = session.open(s.path, s.tolerant, false);
  }
  if (openStatus != GIF_OK) {
    out.status = openStatus;
    return;
  }
  LoadOptions options;
  // Interlaced rows go straight into the page: the same indices as a load
  // in row order, without storing and replaying them.
  options.anyRowOrder = true;
  options.tolerant = s.tolerant;
  options.maxPixels = s.maxPixels;
  std::atomic<bool>& stop = s.stop;
  const RowHook hook = [&stop](const RowEvent&) -> int32_t {
    return stop.load(std::memory_order_relaxed) ? 0 : 1;
  };
  // The load reuses the capacity of the indices it is given.
  out.status = session.load(page, out.page, options, hook);
  out.stop = session.stopPosition();
  const Page& p = out.page;
  const size_t pixels = size_t(std::max(p.width, 0)) * size_t(std::max(p.height, 0));
  if (!s.colours || !out.clean() || pixels == 0 || pixels > kColourPixels ||
      p.indices.size() != pixels) {
    out.rgba = {};
    out.frame = {};
    return;
  }
  // The colours are the reader's to draw; without memory for them the
  // reader looks each index up itself, and without memory for the frame
  // it copies the screen.
  const FrameCopies& f = s.frames;
  const bool isFrame = p.left == 0 && p.top == 0 && p.width == f.width && p.height == f.height &&
                       !p.transparentIndex && p.disposal != 3;
  // Into the caller's memory, every such frame; otherwise not the last,
  // which the reader hands over without a copy anyway.
  uint8_t* const at = isFrame && f.into && page >= f.firstPage && page - f.firstPage < f.count
                          ? f.into + size_t(page - f.firstPage) * pixels * 4
                          : nullptr;
  try {
    out.rgba.resize(pixels * 4);  // every byte is written below
  } catch (const std::bad_alloc&) {
    out.rgba = {};
    out.frame = {};
    return;
  }
  try {
    if (isFrame && !f.into && !lastJob)
      out.frame.resize(pixels * 4);  // written with the colours
    else
      out.frame = {};
  } catch (const std::bad_alloc&) {
    out.frame = {};
  }
  // Each colour as the 4 bytes red, green, blue, alpha in memory order.
  uint32_t colours[256];
  for (int index = 0; index < 256; ++index) {
    uint8_t c[4] = {0, 0, 0, 255};
    if (index < int(p.palette.size())) {
      c[0] = p.palette[size_t(index)].red;
      c[1] = p.palette[size_t(index)].green;
      c[2] = p.palette[size_t(index)].blue;
    }
    std::memcpy(&colours[index], c, 4);
  }
  uint8_t* to = out.rgba.data();
  const uint8_t* from = p.indices.data();
  uint8_t* frame = at ? at : out.frame.empty() ? nullptr : out.frame.data();
  out.frameAt = at;
  if (!frame) {
    for (size_t i = 0; i < pixels; ++i) std::memcpy(to + i * 4, &colours[from[i]], 4);
    return;
  }
  for (size_t i = 0; i < pixels; ++i) {
    std::memcpy(to + i * 4, &colours[from[i]], 4);
    std::memcpy(frame + i * 4, &colours[from[i]], 4);
  }
}

void runWorker(DecodePool::Shared* shared, int number) {
  DecodePool::Shared& s = *shared;
  if (DecodeWorkerHook hook = workerHook.load()) hook(number, true);
  {
    PageSession session;
    bool opened = false;
    int32_t openStatus = GIF_OK;
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
      s.work.wait(held, [&] { return s.stopping || s.nextJob >= s.limit || s.mayTake(); });
      if (s.stopping || s.nextJob >= s.limit) break;
      const size_t job = s.nextJob++;
      s.inFlight += s.weight(job);
      Slot& slot = s.slots[job % s.slots.size()];
      slot.job = job;
      slot.ready = false;
      // One freed slot wakes one worker: the next job, if there is room
      // for it as well, is for another.
      if (s.mayTake()) s.work.notify_one();
      DecodedPage page;
      // Buffers as large as the page asks for, when the reader gave back
      // such; the pages of one file are mostly of one size.
      const size_t pixels = size_t(s.jobs[job].pixels);
      const bool lastJob = job + 1 == s.jobs.size();
      page.page.indices = s.spareFor(pixels);
      if (s.colours) page.rgba = s.spareFor(pixels * 4);
      if (s.colours && s.frames.width > 0 && !s.frames.into && !lastJob)
        page.frame = s.spareFor(pixels * 4);
      held.unlock();
      try {
        decodePage(s, session, opened, openStatus, s.jobs[job].page, lastJob, page);
      } catch (...) {
        page.status = GIF_E_NOMEM;
      }
      held.lock();
      slot.page = std::move(page);
      slot.ready = true;
      // The reader goes on by itself from a page that is not clean: no
      // page after it is needed.
      if (!slot.page.clean()) s.limit = std::min(s.limit, job + 1);
      if (s.readerWaiting && s.readerMayGo()) s.decoded.notify_one();
      if (s.nextJob >= s.limit) s.work.notify_all();
    }
  }
  if (DecodeWorkerHook hook = workerHook.load()) hook(number, false);
}

}  // namespace

void setDecodeWorkerHook(DecodeWorkerHook hook) { workerHook.store(hook); }

int availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return int(std::max(std::thread::hardware_concurrency(), 1u));
}

int poolWorkers(int threads, const std::vector<DecodeJob>& jobs, uint64_t screenPixels) {
  if (threads == 1 || jobs.size() < 2) return 1;
  int workers = threads;
  if (threads <= 0) {
    uint64_t pixels = 0;
    for (const DecodeJob& job : jobs) pixels += job.pixels;
    if (pixels < screenPixels / 8 * jobs.size()) return 1;
    const uint64_t worth = std::max<uint64_t>(pixels / kPixelsPerWorker, 1);
    workers = int(std::min<uint64_t>(uint64_t(availableCores()), worth));
  }
  return int(std::min<size_t>(size_t(workers), jobs.size()));
}

std::unique_ptr<DecodePool> DecodePool::start(const std::filesystem::path& path, bool tolerant,
                                              uint64_t maxPixels, std::vector<DecodeJob> jobs,
                                              int workers, bool colours, FrameCopies frames) try {
  if (workers < 1 || jobs.empty()) return nullptr;
  std::unique_ptr<DecodePool> pool(new DecodePool);
  pool->shared_ = std::make_unique<Shared>();
  Shared& s = *pool->shared_;
  s.path = path;
  s.tolerant = tolerant;
  s.maxPixels = maxPixels;
  s.colours = colours;
  s.frames = frames;
  s.jobs = std::move(jobs);
  s.limit = s.jobs.size();
  s.slots.resize(size_t(workers) * kPagesPerWorker);
  s.spare.reserve(s.slots.size() * kSpares);
  pool->threads_.reserve(size_t(workers));
  // The workers start with every signal blocked (a new thread takes its
  // creator's mask), so that the host's handlers run on the host's own
  // threads, as they would without the pool: a handler that relies on a
  // signal it blocks around a critical step is not run on a worker then.
  sigset_t all, previous;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  struct Unmask {
    bool masked;
    sigset_t& previous;
    ~Unmask() {
      if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  } unmask{masked, previous};
  for (int i = 0; i < workers; ++i) {
    try {
      pool->threads_.emplace_back(runWorker, &s, i);
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (pool->threads_.empty()) return nullptr;
  return pool;
} catch (const std::bad_alloc&) {
  return nullptr;  // the pool's destructor joined what had started
}

DecodePool::~DecodePool() {
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> held(shared_->lock);
    shared_->stopping = true;
    shared_->stop.store(true, std::memory_order_relaxed);
  }
  shared_->work.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DecodePool::take(size_t index, DecodedPage& out) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> held(s.lock);
  if (index != s.taken || index >= s.limit) {
    // Not the job due (the reader takes them in order), or one that will
    // not be decoded: the reader reads it itself.
    out = DecodedPage{};
    out.status = GIF_E_NOPAGE;
    return;
  }
  Slot& slot = s.slots[index % s.slots.size()];
  if (!(slot.job == index && slot.ready)) {
    s.readerWaiting = true;
    s.decoded.wait(held, [&] { return s.readerMayGo(); });
    s.readerWaiting = false;
  }
  out = std::move(slot.page);
  slot.page = DecodedPage{};
  slot.job = SIZE_MAX;
  slot.ready = false;
  s.inFlight -= s.weight(index);
  ++s.taken;
  const bool more = s.mayTake();
  held.unlock();
  if (more) s.work.notify_one();
}

void DecodePool::recycle(std::vector<uint8_t>&& buffer) {
  std::vector<uint8_t> dropped;
  {
    std::lock_guard<std::mutex> held(shared_->lock);
    if (buffer.capacity() > 0 && shared_->spare.size() < shared_->spare.capacity())
      shared_->spare.push_back(std::move(buffer));
    else
      dropped = std::move(buffer);
  }
}

int DecodePool::pageOf(size_t index) const {
  return index < shared_->jobs.size() ? shared_->jobs[index].page : 0;
}

int DecodePool::workers() const { return int(threads_.size()); }

}  // namespace pellgif
