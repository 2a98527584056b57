// Coalesced RGBA frames of an animation, as a browser shows them: the
// frame reader with 1, 2, 4 and 8 decoding threads (ReadOptions::threads)
// against giflib's DGifSlurp followed by the same compositing (each page
// drawn over the screen, transparent pixels left alone, then disposed of),
// on the same bytes. Each frame is a screen-sized RGBA copy in both.
//
// Files: the bench corpus's animations, and the GIFs named (separated by
// ':') in PELLGIF_FRAMES_FILES, such as a screen recording made by
// bench/frames_threads.sh, which also pins each run to as many cores as
// it has threads.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pellgif/pellgif.hpp"

namespace {

namespace fs = std::filesystem;

int64_t framesOf(const fs::path& path, int threads) {
  pellgif::ReadOptions options;
  options.threads = threads;
  pellgif::FrameReader frames;
  if (frames.tryOpen(path, options) != GIF_OK) return -1;
  pellgif::RgbaImage frame;
  int64_t count = 0;
  int32_t status;
  while ((status = frames.tryNext(frame)) == GIF_OK) {
    benchmark::DoNotOptimize(frame.pixels.data());
    ++count;
  }
  return status == GIF_E_NOPAGE ? count : -1;
}

// giflib: the whole file slurped, then every page composited in order.
int64_t giflibFramesOf(const fs::path& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return -1;
  if (DGifSlurp(gif) != GIF_OK) {
    DGifCloseFile(gif, &error);
    return -1;
  }
  const int width = gif->SWidth, height = gif->SHeight;
  std::vector<uint8_t> canvas(size_t(width) * size_t(height) * 4, 0), saved, frame;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    const GifImageDesc& d = image.ImageDesc;
    GraphicsControlBlock control{0, false, 0, NO_TRANSPARENT_COLOR};
    DGifSavedExtensionToGCB(gif, i, &control);
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    const int x0 = std::max(d.Left, 0), y0 = std::max(d.Top, 0);
    const int x1 = std::min(d.Left + d.Width, width), y1 = std::min(d.Top + d.Height, height);
    const size_t span = x1 > x0 ? size_t(x1 - x0) * 4 : 0;
    if (control.DisposalMode == DISPOSE_PREVIOUS && span) {
      saved.resize(span * size_t(std::max(y1 - y0, 0)));
      for (int y = y0; y < y1; ++y)
        std::memcpy(&saved[span * size_t(y - y0)], &canvas[(size_t(y) * width + x0) * 4], span);
    }
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = image.RasterBits + size_t(y - d.Top) * size_t(d.Width) + (x0 - d.Left);
      uint8_t* out = &canvas[(size_t(y) * width + x0) * 4];
      for (int x = 0; x < x1 - x0; ++x, out += 4) {
        const int index = row[x];
        if (index == control.TransparentColor) continue;
        if (map && index < map->ColorCount) {
          out[0] = map->Colors[index].Red, out[1] = map->Colors[index].Green;
          out[2] = map->Colors[index].Blue;
        } else {
          out[0] = out[1] = out[2] = 0;
        }
        out[3] = 255;
      }
    }
    frame.assign(canvas.begin(), canvas.end());
    benchmark::DoNotOptimize(frame.data());
    for (int y = y0; y < y1 && span; ++y) {
      uint8_t* row = &canvas[(size_t(y) * width + x0) * 4];
      if (control.DisposalMode == DISPOSE_BACKGROUND)
        std::memset(row, 0, span);
      else if (control.DisposalMode == DISPOSE_PREVIOUS)
        std::memcpy(row, &saved[span * size_t(y - y0)], span);
    }
  }
  const int64_t count = gif->ImageCount;
  DGifCloseFile(gif, &error);
  return count;
}

// CPU seconds of the whole process, and of the calling thread.
double processSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Beside the time: the CPU time of all threads and of the calling one
// (which draws the frames) per run, and the time the run would take with
// every thread on a core of its own: the larger of the drawing thread's
// CPU time and all threads' CPU time shared among them. On a machine that
// other work shares, that figure says what the pool scales to.
void BM_Frames(benchmark::State& state, fs::path path, int threads) {
  const int64_t frames = framesOf(path, threads);
  if (frames < 0) {
    state.SkipWithError("frames failed");
    return;
  }
  const double all0 = processSeconds(), main0 = threadSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(framesOf(path, threads));
  const double runs = double(state.iterations());
  const double all = (processSeconds() - all0) / runs, main = (threadSeconds() - main0) / runs;
  state.counters["cpu_all_ms"] = all * 1e3;
  state.counters["cpu_drawing_ms"] = main * 1e3;
  state.counters["own_cores_ms"] = std::max(main, all / threads) * 1e3;
  state.counters["frames"] = double(frames);
  state.counters["frames/s"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GiflibFrames(benchmark::State& state, fs::path path) {
  const int64_t frames = giflibFramesOf(path);
  if (frames < 0) {
    state.SkipWithError("giflib failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(giflibFramesOf(path));
  state.counters["frames"] = double(frames);
  state.counters["frames/s"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<fs::path> files() {
  std::vector<fs::path> out;
  const fs::path corpus = pellbench::benchCorpus();
  if (!corpus.empty())
    for (const char* name : {"anim-400x300x100.gif", "tiny-frames-64x64x2000.gif"})
      if (fs::exists(corpus / name)) out.push_back(corpus / name);
  if (const char* more = std::getenv("PELLGIF_FRAMES_FILES")) {
    std::string list = more;
    for (size_t at = 0; at <= list.size();) {
      const size_t end = std::min(list.find(':', at), list.size());
      if (end > at) out.emplace_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

const bool registered = [] {
  for (const fs::path& path : files()) {
    const std::string name = path.filename().string();
    for (int threads : {1, 2, 3, 4, 5, 8})
      benchmark::RegisterBenchmark(
          ("frames/threads:" + std::to_string(threads) + "/" + name).c_str(), BM_Frames, path,
          threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    benchmark::RegisterBenchmark(("frames/giflib/" + name).c_str(), BM_GiflibFrames, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
