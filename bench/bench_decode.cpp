// Decode throughput of fltLoad against giflib (DGifGetLine and
// DGifSlurp), in megapixels per second, on every file of the bench corpus
// and all its pages. All three read the same file by name, so after the
// first run it comes from the page cache; the row consumers do minimal
// work (one byte summed per row).
//
// fltLoad runs as a host drives it: fltInfo describes each page into a
// context, then fltLoad loads it into a bitmap of the page's size at 8
// bits per pixel, taking rows in any order.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gif.h"
#include "kernel.h"

namespace {

struct Sink {
  uint64_t sum = 0;
  uint64_t pixels = 0;
};

int32_t sumRow(FileInfoRecord*, BitmapRecord* bm, uint8_t* row, int32_t, int32_t, int32_t,
               uintptr_t userData) {
  auto* sink = reinterpret_cast<Sink*>(userData);
  sink->sum += row[0];
  sink->pixels += uint64_t(bm->width);
  return 1;
}

// Loads every page; returns the pixels delivered (0 on a failure). The
// time spent inside fltLoad alone is added to `loadSeconds`.
uint64_t loadAllPages(const std::wstring& name, Sink& sink, double& loadSeconds) {
  FileInfoRecord info{};
  FileOptions options{};
  FileContext context{};
  const uint64_t before = sink.pixels;
  for (int page = 1;; ++page) {
    int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (file == -1) return 0;
    options.pageNumber = page;
    context.pageNumber = page;
    InfoRequest ir{file, &info, &context, &options};
    int32_t status = fltInfo(&ir);
    kernCloseFile(file);
    if (status != GIF_OK || info.pageNumber != page) {
      fltFreeData(context.filterData, 0);
      context.filterData = nullptr;
      break;
    }
    context.lastInfo = &info;
    BitmapRecord bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 8;
    bitmap.bytesPerLine = (info.width + 3) / 4 * 4;
    LoadRequest rq{name.c_str(), &bitmap,  &sumRow, reinterpret_cast<uintptr_t>(&sink), 1,
                   &info,        &context, &options};
    auto start = std::chrono::steady_clock::now();
    status = fltLoad(&rq);
    loadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fltFreeData(context.filterData, 0);  // a text page's state
    context.filterData = nullptr;
    if (status != GIF_OK) return 0;
  }
  return sink.pixels - before;
}

uint64_t giflibGetLine(const std::string& path, Sink& sink, std::vector<GifPixelType>& line) {
  int error = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &error);
  if (!g) return 0;
  uint64_t pixels = 0;
  bool ok = true;
  // One record per pass; ends at the trailer or at the first error.
  for (bool done = false; !done && ok;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) break;
      const int w = g->Image.Width, h = g->Image.Height;
      line.resize(size_t(std::max(w, 1)));
      for (int y = 0; y < h && ok; ++y) {
        ok = DGifGetLine(g, line.data(), w) != GIF_ERROR;
        sink.sum += line[0];
      }
      pixels += uint64_t(w) * uint64_t(h);
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) break;
      while (ext && DGifGetExtensionNext(g, &ext) != GIF_ERROR) {
      }
    } else {
      done = true;
    }
  }
  DGifCloseFile(g, &error);
  return ok ? pixels : 0;
}

uint64_t giflibSlurp(const std::string& path, Sink& sink) {
  int error = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &error);
  if (!g) return 0;
  uint64_t pixels = 0;
  if (DGifSlurp(g) == GIF_OK) {
    for (int i = 0; i < g->ImageCount; ++i) {
      const SavedImage& s = g->SavedImages[i];
      for (int y = 0; y < s.ImageDesc.Height; ++y)
        sink.sum += s.RasterBits[size_t(y) * size_t(s.ImageDesc.Width)];
      pixels += uint64_t(s.ImageDesc.Width) * uint64_t(s.ImageDesc.Height);
    }
  }
  DGifCloseFile(g, &error);
  return pixels;
}

void setRate(benchmark::State& state, uint64_t pixels) {
  state.counters["MP/s"] = benchmark::Counter(double(pixels) * 1e-6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
  state.counters["ns/px"] = benchmark::Counter(
      double(pixels) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// The host's whole sequence: fltInfo finds each page, fltLoad loads it.
void benchFltLoad(benchmark::State& state, const std::filesystem::path& path) {
  const std::wstring name = path.wstring();
  Sink sink;
  uint64_t pixels = 0;
  double loadSeconds = 0;
  for (auto _ : state) {
    pixels = loadAllPages(name, sink, loadSeconds);
    if (!pixels) state.SkipWithError("fltLoad failed");
  }
  benchmark::DoNotOptimize(sink.sum);
  setRate(state, pixels);
}

// The same sequence, timing only the fltLoad calls (the decode).
void benchFltLoadOnly(benchmark::State& state, const std::filesystem::path& path) {
  const std::wstring name = path.wstring();
  Sink sink;
  uint64_t pixels = 0;
  for (auto _ : state) {
    double loadSeconds = 0;
    pixels = loadAllPages(name, sink, loadSeconds);
    if (!pixels) state.SkipWithError("fltLoad failed");
    state.SetIterationTime(loadSeconds);
  }
  benchmark::DoNotOptimize(sink.sum);
  setRate(state, pixels);
}

void benchGetLine(benchmark::State& state, const std::filesystem::path& path) {
  Sink sink;
  std::vector<GifPixelType> line;
  uint64_t pixels = 0;
  for (auto _ : state) {
    pixels = giflibGetLine(path.string(), sink, line);
    if (!pixels) state.SkipWithError("DGifGetLine failed");
  }
  benchmark::DoNotOptimize(sink.sum);
  setRate(state, pixels);
}

void benchSlurp(benchmark::State& state, const std::filesystem::path& path) {
  Sink sink;
  uint64_t pixels = 0;
  for (auto _ : state) {
    pixels = giflibSlurp(path.string(), sink);
    if (!pixels) state.SkipWithError("DGifSlurp failed");
  }
  benchmark::DoNotOptimize(sink.sum);
  setRate(state, pixels);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = PELLGIF_BENCH_CORPUS_DIR;
  if (const char* given = std::getenv("PELLGIF_BENCH_CORPUS"); given && *given) dir = given;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".gif") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const std::string stem = f.filename().string();
    benchmark::RegisterBenchmark(("fltLoad/" + stem).c_str(), benchFltLoad, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fltLoad_only/" + stem).c_str(), benchFltLoadOnly, f)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("giflib_GetLine/" + stem).c_str(), benchGetLine, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("giflib_Slurp/" + stem).c_str(), benchSlurp, f)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
