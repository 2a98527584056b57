/*
 * Gives the tests their files on disk, readable statuses, hex input, fault cleanup and the corpus
 * listing. TempFile writes its bytes into a directory made for it, keeps the path in narrow and
 * wide form, and removes the directory when it goes. The corpus functions choose a directory from
 * the environment or a built-in default, and a corpus that is not there yields an empty path and
 * then an empty list rather than an error.
 */
#include "test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kernel.h"
#include "kernel_testing.h"
#include "pellgif/pellgif.hpp"

namespace pellgif::test {

// The library's function gives the bare number for a status it has no name for; that is returned
// alone, others as the name with the number in brackets. The `pellgif::` qualifier matters:
// without it the call would find this function again.
std::string statusName(int32_t status) {
  const std::string name = pellgif::statusName(status);
  return name == std::to_string(status) ? name : name + " (" + std::to_string(status) + ")";
}

std::wstring widen(const std::string& s) {
  // UTF-8 to UTF-32, enough for the names tests make.
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Keeps the payload bits of the lead byte. For C3 A9, `extra` is 1 and C3 & 1F is 3; the loop
    // then makes 3 << 6 | 29 (hex), which is E9. A sequence cut off by the end of the string stops
    // early.
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + size_t(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
    out.push_back(wchar_t(cp));
    i += size_t(extra) + 1;
  }
  return out;
}

TempFile::TempFile(const std::vector<uint8_t>& contents, const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pellgif-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, hence the mutable string. Separate directories let
  // several files share one `name`.
  char* made = mkdtemp(tmpl.data());
  dir_ = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
  path_ = dir_ / name;
  wide_ = widen(path_.string());
  write(contents);
}

TempFile::~TempFile() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<uint8_t> TempFile::read() const { return readFileBytes(path_); }

void TempFile::write(const std::vector<uint8_t>& contents) const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
}

// A file that cannot be opened reads as empty.
std::vector<uint8_t> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Expects hex digits only, in either case, without separators: "5C" gives 5 << 4 | 12. An odd last
// digit is dropped.
std::vector<uint8_t> fromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return out;
}

int32_t filterLiveCount() { return kernLiveCount("Common\\gif", 0); }

FaultScope::FaultScope() { kernFaultReset(); }
FaultScope::~FaultScope() { kernFaultReset(); }

// An empty variable counts as unset. One that names no directory gives an empty path, not the
// fallback.
static std::filesystem::path existingDir(const char* env, const char* fallback) {
  const char* given = std::getenv(env);
  std::filesystem::path p = given && *given ? given : fallback;
  std::error_code ec;
  return std::filesystem::is_directory(p, ec) ? p : std::filesystem::path();
}

std::filesystem::path corpusDir() { return existingDir("PELLGIF_CORPUS", PELLGIF_CORPUS_DIR); }
std::filesystem::path benchCorpusDir() {
  return existingDir("PELLGIF_BENCH_CORPUS", PELLGIF_BENCH_CORPUS_DIR);
}

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  auto dir = corpusDir();
  if (dir.empty()) return files;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    auto name = e.path().filename().string();
    bool crasher = e.path().string().find("/crashers/") != std::string::npos;
    // Under a crashers folder, files count whatever their extension, apart from notes in .md or
    // .txt; elsewhere only .gif does, in any case.
    if (ext == ".gif" || (crasher && ext != ".md" && ext != ".txt")) files.push_back(e.path());
  }
  // Directory iteration has no fixed order, so sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace pellgif::test
