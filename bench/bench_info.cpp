// Describing a file: fltInfo with a page count on every GIF of the bench
// corpus, against the I/O floor (open the file, read it whole into
// memory, close it) and against giflib's DGifSlurp, which must decode
// every image to count them. A second figure walks the pages one by one
// with one FileContext (fltInfo for page k, k = 1 .. n), as a host does
// that lists an animation's frames.
//
// Counters: pages per file, and the system calls the filter's walk made
// per page (the kernel counts them), measured once outside the timing.
// The corpus folder is ../shared/bench-corpus beside the project, or the
// one named by PELLGIF_BENCH_CORPUS; without it nothing is registered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "gif.h"
#include "kernel.h"
#include "kernel_testing.h"

namespace {

namespace fs = std::filesystem;

using pellbench::benchCorpus;
using pellbench::corpusGifs;
using pellbench::wide;

struct Described {
  int32_t status = GIF_E_OPEN;
  int32_t pages = 0;
};

// One fltInfo with a page count on a file the "host" opens and closes.
Described countPages(const std::wstring& name) {
  Described d;
  int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return d;
  FileInfoRecord info{};
  FileOptions options{};
  options.pageNumber = 1;
  FileContext context{};
  context.flags = GIF_CONTEXT_COUNT_PAGES;
  context.pageNumber = 1;
  InfoRequest request{file, &info, &context, &options};
  d.status = fltInfo(&request);
  d.pages = info.totalPages;
  if (context.filterData) fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  return d;
}

// fltInfo for pages 1 .. pages in turn, navigating with one context.
int32_t walkPages(const std::wstring& name, int32_t pages) {
  int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return GIF_E_OPEN;
  FileInfoRecord infos[2] = {};
  int current = 0;
  FileOptions options{};
  FileContext context{};
  InfoRequest request{file, nullptr, &context, &options};
  int32_t status = GIF_OK;
  for (int32_t page = 1; page <= pages && status == GIF_OK; ++page) {
    context.pageNumber = page;
    options.pageNumber = page;
    request.info = &infos[1 - current];
    status = fltInfo(&request);
    current = 1 - current;
    context.lastInfo = &infos[current];
  }
  if (context.filterData) fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  return status;
}

void BM_InfoCount(benchmark::State& state, std::wstring name, int64_t bytes) {
  Described d = countPages(name);
  if (d.status != GIF_OK) {
    state.SkipWithError("fltInfo failed");
    return;
  }
  kernFaultReset();
  countPages(name);
  int64_t calls = kernCounters().systemCalls;
  for (auto _ : state) benchmark::DoNotOptimize(countPages(name).pages);
  state.counters["pages"] = d.pages;
  state.counters["syscalls_per_page"] = double(calls) / std::max(d.pages, 1);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_InfoEachPage(benchmark::State& state, std::wstring name, int64_t bytes) {
  Described d = countPages(name);
  if (d.status != GIF_OK || walkPages(name, d.pages) != GIF_OK) {
    state.SkipWithError("fltInfo failed");
    return;
  }
  kernFaultReset();
  walkPages(name, d.pages);
  int64_t calls = kernCounters().systemCalls;
  for (auto _ : state) benchmark::DoNotOptimize(walkPages(name, d.pages));
  state.counters["pages"] = d.pages;
  state.counters["syscalls_per_page"] = double(calls) / std::max(d.pages, 1);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// The I/O floor: what any reader pays to see every byte once.
void BM_ReadWholeFile(benchmark::State& state, std::string path, int64_t bytes) {
  std::vector<char> buffer(size_t(bytes) + 1);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    size_t done = 0;
    ssize_t n;
    // Ends at the end of the file (a read of 0) or on an error.
    while ((n = read(fd, buffer.data() + done, buffer.size() - done)) > 0) done += size_t(n);
    close(fd);
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_GiflibSlurp(benchmark::State& state, std::string path, int64_t bytes) {
  for (auto _ : state) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) {
      state.SkipWithError("DGifOpenFileName failed");
      return;
    }
    int slurped = DGifSlurp(gif);
    benchmark::DoNotOptimize(gif->ImageCount);
    DGifCloseFile(gif, &error);
    if (slurped != GIF_OK) {
      state.SkipWithError("DGifSlurp failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::path dir = benchCorpus();
  if (dir.empty()) {
    std::fprintf(stderr, "bench_info: no bench corpus; nothing to measure\n");
    return 0;
  }
  const std::vector<fs::path> files = corpusGifs(dir);
  for (const auto& path : files) {
    std::string name = path.filename().string();
    int64_t bytes = int64_t(fs::file_size(path));
    benchmark::RegisterBenchmark(("info_count/" + name).c_str(), BM_InfoCount, wide(path), bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("read_whole_file/" + name).c_str(), BM_ReadWholeFile,
                                 path.string(), bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("giflib_slurp/" + name).c_str(), BM_GiflibSlurp, path.string(),
                                 bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("info_each_page/" + name).c_str(), BM_InfoEachPage, wide(path),
                                 bytes)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
