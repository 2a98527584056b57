// Page deletion in place on the bench animation (a temporary copy): the
// megabytes moved per second, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gif.h"

namespace {

const std::filesystem::path kSource =
    std::filesystem::path(PELLGIF_BENCH_CORPUS_DIR) / "anim-400x300x100.gif";

std::filesystem::path scratch(const char* tag) {
  return std::filesystem::temp_directory_path() / (std::string("pellgif-pagedir-") + tag + ".gif");
}

// Deletes page 2, so that nearly the whole file moves down.
void deletePage(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const auto path = scratch("delete");
  const std::string narrow = path.string();
  const std::wstring name(narrow.begin(), narrow.end());
  int64_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(kSource, path, std::filesystem::copy_options::overwrite_existing);
    const auto before = std::filesystem::file_size(path);
    state.ResumeTiming();
    DeletePageRequest request{name.c_str(), 2};
    if (fltDeletePage(&request) != GIF_OK) state.SkipWithError("delete");
    moved += int64_t(std::filesystem::file_size(path));
    (void)before;
  }
  state.SetBytesProcessed(moved);
  std::filesystem::remove(path);
}

// The same bytes copied from one file to another with the standard library.
void plainCopy(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const auto path = scratch("copy");
  std::ifstream in(kSource, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  std::filesystem::remove(path);
}

BENCHMARK(deletePage)->Unit(benchmark::kMillisecond);
BENCHMARK(plainCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
