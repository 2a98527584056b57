// The flexible LZW encoder against the plain one: every frame of the bench
// corpus (and of giflib's fire.gif and welcome2.gif from the corpus),
// decoded with giflib first, measured by both encoders' size-only runs on
// the same indices at the frame's own minimum code size. Counters: the
// image data's bytes (sub-blocks with their length bytes) and megapixels
// per second; the flexible run's "ratio" is its bytes over the plain run's.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "encoder/lzw_encoder.h"
#include "encoder/lzw_flexible.h"

namespace {

struct Frame {
  int width = 0, height = 0, minCodeSize = 2;
  std::vector<uint8_t> indices;
};

struct Frames {
  std::vector<Frame> frames;
  int64_t pixels = 0;
  int64_t plainBytes = 0;
};

Frames load(const std::filesystem::path& path) {
  Frames f;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return f;
  if (DGifSlurp(gif) == GIF_OK) {
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& s = gif->SavedImages[i];
      const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
      Frame frame;
      frame.width = s.ImageDesc.Width;
      frame.height = s.ImageDesc.Height;
      frame.minCodeSize = std::max(2, map ? map->BitsPerPixel : 8);
      frame.indices.assign(s.RasterBits, s.RasterBits + size_t(frame.width) * size_t(frame.height));
      f.pixels += int64_t(frame.width) * frame.height;
      f.frames.push_back(std::move(frame));
    }
  }
  DGifCloseFile(gif, &error);
  return f;
}

void plain(benchmark::State& state, const Frames* f) {
  auto measure = std::make_unique<pellgif::LzwMeasure>();
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Frame& frame : f->frames)
      bytes += pellgif::lzwMeasureImage(measure.get(), frame.indices.data(), frame.width,
                                        frame.height, frame.minCodeSize);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
  state.counters["MPix/s"] = benchmark::Counter(double(f->pixels) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// state.range(0): the shorter strings tried per string (0: the default,
// -1: none, only the Clear trials).
void flexible(benchmark::State& state, const Frames* f) {
  auto measure = std::make_unique<pellgif::LzwFlexible>();
  measure->lookahead = int32_t(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Frame& frame : f->frames)
      bytes += pellgif::lzwMeasureImageFlexible(measure.get(), frame.indices.data(), frame.width,
                                                frame.height, frame.minCodeSize);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
  state.counters["ratio"] = double(bytes) / double(f->plainBytes);
  state.counters["MPix/s"] = benchmark::Counter(double(f->pixels) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

std::filesystem::path corpusDir() {
  const char* given = std::getenv("PELLGIF_CORPUS");
  return given && *given ? std::filesystem::path(given) : std::filesystem::path(PELLGIF_CORPUS_DIR);
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<std::pair<std::string, Frames>> corpus;
  std::vector<std::filesystem::path> files;
  if (const auto dir = pellbench::benchCorpus(); !dir.empty()) files = pellbench::corpusGifs(dir);
  for (const char* name : {"giflib/pic/fire.gif", "giflib/pic/welcome2.gif"})
    if (std::filesystem::exists(corpusDir() / name)) files.push_back(corpusDir() / name);
  for (const auto& path : files) {
    Frames f = load(path);
    if (f.frames.empty()) continue;
    auto measure = std::make_unique<pellgif::LzwMeasure>();
    for (const Frame& frame : f.frames)
      f.plainBytes += pellgif::lzwMeasureImage(measure.get(), frame.indices.data(), frame.width,
                                               frame.height, frame.minCodeSize);
    corpus.emplace_back(path.stem().string(), std::move(f));
  }
  for (const auto& [name, frames] : corpus) {
    benchmark::RegisterBenchmark(("lzw/plain/" + name).c_str(), plain, &frames)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("lzw/flexible/" + name).c_str(), flexible, &frames)
        ->Arg(-1)
        ->Arg(0)
        ->Arg(2)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
