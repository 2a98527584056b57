// What the corpus benchmarks share: the bench corpus folder and its GIFs,
// and the wide names the filter opens files by.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace pellbench {

// ../shared/bench-corpus beside the project, or the folder named by
// PELLGIF_BENCH_CORPUS; empty when it is not there.
inline std::filesystem::path benchCorpus() {
  const char* given = std::getenv("PELLGIF_BENCH_CORPUS");
  std::filesystem::path dir = given && *given ? given : PELLGIF_BENCH_CORPUS_DIR;
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

// The .gif files directly in `dir`, sorted.
inline std::vector<std::filesystem::path> corpusGifs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".gif")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline std::wstring wide(const std::filesystem::path& path) {
  std::string s = path.string();
  return std::wstring(s.begin(), s.end());  // corpus names are ASCII
}

}  // namespace pellbench
