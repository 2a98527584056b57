// Every page of a file, the way a host does it: loading them all in the
// calling order (fltInfo, then fltLoad, per page) with the state kept
// across pages and without it, against giflib's DGifSlurp on the same
// bytes; and writing a file's pages one append after another, through the
// kept append and through plain appends, against giflib writing all pages
// in one go with EGifPutLine.
//
// Counters, measured once outside the timing: megapixels, and per page the
// bytes the filter read, the kernel's system calls and the opens.
// The corpus folder is ../shared/bench-corpus beside the project, or the
// one named by PELLGIF_BENCH_CORPUS; without it nothing is registered.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "gif.h"
#include "kernel.h"
#include "kernel_testing.h"
#include "pellgif/pellgif.hpp"

namespace {

namespace fs = std::filesystem;

using pellbench::benchCorpus;
using pellbench::corpusGifs;
using pellbench::wide;

// The rows go nowhere; the host's cost of taking them is not ours.
int32_t takeRow(FileInfoRecord*, BitmapRecord*, uint8_t* row, int32_t, int32_t, int32_t,
                uintptr_t) {
  // Touching the row's first byte makes the compiler treat the pixels as used.
  benchmark::DoNotOptimize(row[0]);
  return 1;
}

// The status is that of the last call made; pages and pixels count what was loaded before it, so a
// failure midway still leaves a partial count.
struct Totals {
  int32_t status = GIF_OK;
  int64_t pages = 0;
  int64_t pixels = 0;
};

// fltInfo then fltLoad for every page through one context, 8 bits per
// pixel, rows in any order.
Totals loadEveryPage(const std::wstring& name, bool keep) {
  Totals t;
  // The handle stays open across all pages and serves fltInfo, while fltLoad is given the file's
  // name.
  const int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return {GIF_E_OPEN, 0, 0};
  FileContext context{};
  // This flag is the one difference between the kept and the plain benchmark; everything else in
  // the loop is shared.
  context.flags = keep ? GIF_CONTEXT_KEEP_STATE : 0u;
  FileOptions options{};
  FileInfoRecord info{}, last{};
  std::vector<uint8_t> unused;
  for (int32_t page = 1;; ++page) {
    options.pageNumber = page;
    context.pageNumber = page;
    // fltInfo writes into info, so the previous page is handed over as the separate copy in last.
    // For page 3, last holds page 2's record. While the context holds no filter data, as on page
    // 1, it gets null.
    context.lastInfo = context.filterData ? &last : nullptr;
    InfoRequest request{file, &info, &context, &options};
    t.status = fltInfo(&request);
    // The normal end is a GIF_OK answer whose page number is not the one asked for: with 100
    // pages, asking for page 101 breaks here with the status still GIF_OK. Any other status also
    // ends the loop and is returned to the caller.
    if (t.status != GIF_OK || info.pageNumber != page) break;
    // For the load, the context points at the record fltInfo has just filled for this same page,
    // no longer at the previous one.
    context.lastInfo = &info;
    BitmapRecord bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 8;
    bitmap.bytesPerLine = kernBytesPerLine(info.width, 1, info.width, 8);
    LoadRequest load{name.c_str(), &bitmap, takeRow, 0, 1, &info, &context, &options};
    t.status = fltLoad(&load);
    if (t.status != GIF_OK) break;
    // Copied after a successful load, ready for the next round's fltInfo.
    last = info;
    ++t.pages;
    // Widened before multiplying: GIF sides go up to 65535, and 65535 x 65535 is 4294836225, too
    // large for a 32-bit int.
    t.pixels += int64_t(info.width) * info.height;
  }
  // A file that yields no page at all counts as a failure, so the caller skips it instead of
  // reporting a rate of zero.
  if (t.status == GIF_OK && t.pages == 0) t.status = GIF_E_FORMAT;
  // The context's state outlives the single calls, so it is released here once, whichever way the
  // loop ended.
  if (context.filterData) fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  return t;
}

// Divides one pass's totals by its pages: 250 system calls over 100 pages show as 2.5. A count of
// 0 divides by 1 instead. Opens stay a total for the whole pass.
void perPageCounters(benchmark::State& state, int64_t pages, const KernCounters& c) {
  const double n = double(std::max<int64_t>(pages, 1));
  state.counters["pages"] = double(pages);
  state.counters["bytes_read_per_page"] = double(c.bytesRead) / n;
  state.counters["syscalls_per_page"] = double(c.systemCalls) / n;
  state.counters["opens"] = double(c.opens);
}

// Runs the work in three stages: a first pass that checks the file loads, a second whose kernel
// counters are recorded, then the timed loop. Taking the snapshot before the loop keeps the
// per-page figures independent of how many iterations the library chooses.
void BM_LoadPages(benchmark::State& state, std::wstring name, bool keep) {
  Totals t = loadEveryPage(name, keep);
  if (t.status != GIF_OK) {
    state.SkipWithError("load failed");
    return;
  }
  kernFaultReset();
  loadEveryPage(name, keep);
  const KernCounters c = kernCounters();
  for (auto _ : state) benchmark::DoNotOptimize(loadEveryPage(name, keep).pixels);
  perPageCounters(state, t.pages, c);
  // The value is the megapixels of one pass; the library multiplies it by the iterations and
  // divides by the time. A 400 x 300 file of 100 pages is 12 megapixels, so 10 ms a pass gives
  // 1200 Mpixel/s.
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(t.pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GiflibSlurp(benchmark::State& state, std::string path) {
  int64_t pixels = 0;
  for (auto _ : state) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) {
      state.SkipWithError("DGifOpenFileName failed");
      return;
    }
    // The result is kept and tested after the close, so a failed slurp still releases the file.
    const int slurped = DGifSlurp(gif);
    // Reset in each pass, because the rate below already accounts for the number of iterations.
    pixels = 0;
    // Summed before DGifCloseFile, which frees SavedImages.
    for (int i = 0; i < gif->ImageCount; ++i)
      pixels += int64_t(gif->SavedImages[i].ImageDesc.Width) * gif->SavedImages[i].ImageDesc.Height;
    DGifCloseFile(gif, &error);
    if (slurped != GIF_OK) {
      state.SkipWithError("DGifSlurp failed");
      return;
    }
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// The host's description of every page (what `pellgif info` prints) and
// its coalesced frames (what `extract --coalesce` writes), in process.
void BM_Describe(benchmark::State& state, fs::path path) {
  pellgif::FileInfo d;
  if (pellgif::tryDescribe(path, d) != GIF_OK) {
    state.SkipWithError("describe failed");
    return;
  }
  kernFaultReset();
  // This repeat call is the one the counters describe; the call above only proved that the file
  // can be described.
  pellgif::tryDescribe(path, d);
  const KernCounters c = kernCounters();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pellgif::tryDescribe(path, d));
  }
  perPageCounters(state, d.pageCount(), c);
}

int32_t readFramesCoalesced(const fs::path& path) {
  pellgif::FrameReader frames;
  // A failed open skips the loop, and its status goes to the return below.
  int32_t status = frames.tryOpen(path);
  pellgif::RgbaImage frame;
  // Ends past the last frame (GIF_E_NOPAGE) or at a failure.
  while (status == GIF_OK) status = frames.tryNext(frame);
  // Running past the last frame is the expected end and becomes GIF_OK, so callers can treat every
  // other value as a failure.
  return status == GIF_E_NOPAGE ? GIF_OK : status;
}

void BM_Frames(benchmark::State& state, fs::path path) {
  if (readFramesCoalesced(path) != GIF_OK) {
    state.SkipWithError("frames failed");
    return;
  }
  // A separate reader supplies the page count, opened before the counters are reset so that its
  // own reads stay out of them.
  pellgif::FrameReader probe;
  (void)probe.tryOpen(path);
  const int64_t pages = probe.frameCount();
  kernFaultReset();
  readFramesCoalesced(path);
  const KernCounters c = kernCounters();
  for (auto _ : state) benchmark::DoNotOptimize(readFramesCoalesced(path));
  perPageCounters(state, pages, c);
}

// The pages of a file as giflib reads them, to be written again.
struct Frame {
  // Each page is held in two forms: image for the pellgif writer, and the fields after it for
  // giflib, which giflibWrite combines with image's position, size and pixels.
  pellgif::Page image;
  int bits = 8;  // colour table depth
  // Zero-filled, so entries beyond the source table's count are black.
  GifColorType colours[256] = {};
  // -1 is giflib's value for no transparent colour.
  int transparent = -1;
  int delayHundredths = 0;
  int disposal = 0;
};
struct Frames {
  int width = 0, height = 0;
  std::vector<Frame> pages;
  int64_t pixels = 0;
};

Frames readFrames(const std::string& path) {
  Frames out;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  // An unreadable file gives no pages, which main sees as fewer than two and registers no append
  // benchmarks for.
  if (!gif) return out;
  if (DGifSlurp(gif) == GIF_OK) {
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& s = gif->SavedImages[i];
      // A page's own colour table takes precedence over the global one. A page with neither is
      // left out, so pages can hold fewer entries than ImageCount.
      const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
      if (!map) continue;
      Frame f;
      f.image.width = s.ImageDesc.Width;
      f.image.height = s.ImageDesc.Height;
      f.image.left = s.ImageDesc.Left;
      f.image.top = s.ImageDesc.Top;
      // The pixels are copied because giflib frees RasterBits when the file is closed.
      f.image.indices.assign(s.RasterBits, s.RasterBits + size_t(f.image.width) * f.image.height);
      f.bits = map->BitsPerPixel;
      for (int c = 0; c < map->ColorCount; ++c) {
        f.colours[c] = map->Colors[c];
        f.image.palette.push_back({map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue});
      }
      GraphicsControlBlock gcb{};
      // A page without a Graphic Control Extension fails this call and keeps the defaults: no
      // transparency, no delay, disposal 0.
      if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
        f.transparent = gcb.TransparentColor;
        f.delayHundredths = gcb.DelayTime;
        f.disposal = gcb.DisposalMode;
        if (gcb.TransparentColor >= 0) f.image.transparentIndex = gcb.TransparentColor;
        // giflib gives hundredths of a second and the page takes milliseconds: 7 becomes 70.
        f.image.delay = gcb.DelayTime * 10;
        f.image.disposal = gcb.DisposalMode;
      }
      out.pixels += int64_t(f.image.width) * f.image.height;
      out.pages.push_back(std::move(f));
    }
  }
  DGifCloseFile(gif, &error);
  return out;
}

// Page by page: the first save creates the file, every later one appends.
int32_t appendEveryPage(const fs::path& to, const Frames& frames, bool keep) {
  std::error_code ec;
  // Removes the file left by the previous pass. The error code overload keeps a missing file, as
  // on the first pass, from throwing.
  fs::remove(to, ec);
  pellgif::Writer writer;
  if (keep && writer.tryOpen(to) != GIF_OK) return GIF_E_CREATE;
  for (size_t i = 0; i < frames.pages.size(); ++i) {
    pellgif::SaveOptions o;
    // Screen size and loop count belong to the whole file, so they go with the page that creates
    // it.
    if (i == 0) {
      o.screenWidth = frames.width;
      o.screenHeight = frames.height;
      o.loop = 0;
    }
    const pellgif::Page& image = frames.pages[i].image;
    int32_t status;
    if (keep) {
      status = writer.tryAppend(image, o);
    } else {
      // False for page index 0, which creates the file, and true from index 1 on.
      o.append = i > 0;
      status = pellgif::trySavePage(to, image, o);
    }
    if (status != GIF_OK) return status;
  }
  return GIF_OK;
}

// giflib writing all pages in one go: a Graphic Control Extension, the
// descriptor with the page's own colour table, and its rows.
int giflibWrite(const fs::path& to, const Frames& frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(to.c_str(), false, &error);
  if (!gif) return GIF_ERROR;
  // Graphic Control Extensions need GIF89a. This must come before EGifPutScreenDesc, which writes
  // the version into the header.
  EGifSetGifVersion(gif, true);
  int status = EGifPutScreenDesc(gif, frames.width, frames.height, 8, 0, nullptr);
  for (const Frame& f : frames.pages) {
    // Leaves the loop without returning, so the file is still closed below.
    if (status != GIF_OK) break;
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = f.disposal;
    gcb.DelayTime = f.delayHundredths;
    gcb.TransparentColor = f.transparent;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    status = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    // GifMakeMapObject accepts only powers of two, hence the shift: 5 bits make 32 colours.
    ColorMapObject* map = GifMakeMapObject(1 << f.bits, f.colours);
    if (status == GIF_OK)
      status = EGifPutImageDesc(gif, f.image.left, f.image.top, f.image.width, f.image.height,
                                false, map);
    // EGifPutImageDesc makes its own copy of the table, so this one can go at once, whether or not
    // the call succeeded.
    GifFreeMapObject(map);
    // Row y starts at y times the width: row 2 of a 400-wide page is at index 800. The cast is
    // there because EGifPutLine takes a non-const pointer.
    for (int y = 0; y < f.image.height && status == GIF_OK; ++y)
      status = EGifPutLine(
          gif,
          const_cast<GifPixelType*>(f.image.indices.data()) + size_t(y) * size_t(f.image.width),
          f.image.width);
  }
  // Closing also frees the giflib handle, so it happens after errors too. The first error is
  // returned ahead of the close's result.
  const int closed = EGifCloseFile(gif, &error);
  return status == GIF_OK ? closed : status;
}

// The frames are borrowed from main, which must keep them alive until the benchmarks have run.
// Each pass rewrites the whole file at the same path.
void BM_AppendPages(benchmark::State& state, Frames* frames, fs::path to, bool keep) {
  if (appendEveryPage(to, *frames, keep) != GIF_OK) {
    state.SkipWithError("save failed");
    return;
  }
  kernFaultReset();
  appendEveryPage(to, *frames, keep);
  const KernCounters c = kernCounters();
  for (auto _ : state) benchmark::DoNotOptimize(appendEveryPage(to, *frames, keep));
  perPageCounters(state, int64_t(frames->pages.size()), c);
  state.counters["Mpixel/s"] = benchmark::Counter(double(frames->pixels) * 1e-6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GiflibWrite(benchmark::State& state, Frames* frames, fs::path to) {
  for (auto _ : state) {
    if (giflibWrite(to, *frames) != GIF_OK) {
      state.SkipWithError("giflib write failed");
      return;
    }
  }
  state.counters["Mpixel/s"] = benchmark::Counter(double(frames->pixels) * 1e-6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv.
  benchmark::Initialize(&argc, argv);
  const fs::path dir = benchCorpus();
  if (dir.empty()) {
    std::fprintf(stderr, "bench_pages: no bench corpus; nothing to measure\n");
    // A missing corpus ends with success, so a run without it does not count as a failure.
    return 0;
  }
  const std::vector<fs::path> files = corpusGifs(dir);
  // The process id keeps the output of runs at the same time apart.
  const fs::path scratch = fs::temp_directory_path() / ("bench_pages_" + std::to_string(getpid()));
  fs::create_directories(scratch);
  // Owns the frames whose raw pointers the registered benchmarks hold. Through unique_ptr their
  // addresses stay the same when the vector grows.
  std::vector<std::unique_ptr<Frames>> kept;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    benchmark::RegisterBenchmark(("load_pages/kept/" + name).c_str(), BM_LoadPages, wide(path),
                                 true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("load_pages/plain/" + name).c_str(), BM_LoadPages, wide(path),
                                 false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("load_pages/giflib_slurp/" + name).c_str(), BM_GiflibSlurp,
                                 path.string())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("describe/" + name).c_str(), BM_Describe, path)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("frames_coalesced/" + name).c_str(), BM_Frames, path)
        ->Unit(benchmark::kMillisecond);
    // Pages are decoded here, during registration, so reading them is no part of the write
    // timings.
    auto frames = std::make_unique<Frames>(readFrames(path.string()));
    if (frames->pages.size() < 2) continue;  // animations only
    const fs::path to = scratch / name;
    benchmark::RegisterBenchmark(("append_pages/kept/" + name).c_str(), BM_AppendPages,
                                 frames.get(), to, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("append_pages/plain/" + name).c_str(), BM_AppendPages,
                                 frames.get(), to, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("append_pages/giflib_putline/" + name).c_str(), BM_GiflibWrite,
                                 frames.get(), to)
        ->Unit(benchmark::kMillisecond);
    // Moving the pointer leaves the Frames where they are, so the addresses registered above stay
    // valid.
    kept.push_back(std::move(frames));
  }
  // Registration only stored the benchmarks; they run here, while kept and the scratch folder
  // still exist.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
