// Test helpers: temporary files, status names, kernel accounting checks,
// and the corpus folders beside the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gif.h"
#include "kernel_testing.h"

namespace pellgif::test {

// "GIF_E_READ (-7)", or the number for values that are no status.
std::string statusName(int32_t status);

// A file in a fresh temporary folder, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& contents = {}, const std::string& name = "t.gif");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::wstring& wide() const { return wide_; }
  const wchar_t* name() const { return wide_.c_str(); }
  const std::filesystem::path& path() const { return path_; }
  std::vector<uint8_t> read() const;
  void write(const std::vector<uint8_t>& contents) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::wstring wide_;
};

std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);
// The bytes of a string of hexadecimal digits, two per byte.
std::vector<uint8_t> fromHex(std::string_view hex);
std::wstring widen(const std::string& utf8);

// Live kernel allocations made by the filter ("Common\gif"), every line.
int32_t filterLiveCount();

// Resets the kernel's fault injection when it goes out of scope.
struct FaultScope {
  FaultScope();
  ~FaultScope();
};

// Corpus folders; empty when absent (tests then skip).
std::filesystem::path corpusDir();
std::filesystem::path benchCorpusDir();
// Every .gif (and fuzzed GIF-like file) under the corpus, sorted.
std::vector<std::filesystem::path> corpusFiles();

}  // namespace pellgif::test
