// The optimizer's planning alone (frames already read) on 1, 2 and 4
// threads at each level: the bench animation and any files named in
// PELLGIF_OPTIMIZE_FILES (separated by ':'), such as a screen recording
// made by make_screen_recording.py. Run pinned to as many cores as the
// largest thread count, e.g. taskset -c 2-5.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pellgif/optimize.hpp"

namespace {

void optimizeFrames(benchmark::State& state, std::shared_ptr<pellgif::Animation> animation,
                    int level, int threads) {
  pellgif::OptimizeOptions options;
  options.level = level;
  options.threads = threads;
  size_t bytes = 0;
  for (auto _ : state) {
    pellgif::OptimizedAnimation plan;
    std::string error;
    if (!pellgif::optimizeAnimation(*animation, options, plan, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    bytes = plan.bytes;
    benchmark::DoNotOptimize(plan.pages.data());
  }
  state.counters["bytes"] = double(bytes);
}

bool registered = [] {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path corpus = pellbench::benchCorpus();
  if (!corpus.empty()) files.push_back(corpus / "anim-400x300x100.gif");
  if (const char* more = std::getenv("PELLGIF_OPTIMIZE_FILES")) {
    std::stringstream list(more);
    for (std::string name; std::getline(list, name, ':');)
      if (!name.empty()) files.push_back(name);
  }
  for (const auto& file : files) {
    auto animation = std::make_shared<pellgif::Animation>();
    if (pellgif::tryReadAnimation(file, *animation) != GIF_OK) continue;
    for (int level = 1; level <= 3; ++level)
      for (int threads : {1, 2, 4}) {
        const std::string name = "Optimize/" + file.filename().string() + "/level" +
                                 std::to_string(level) + "/threads" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), optimizeFrames, animation, level, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
