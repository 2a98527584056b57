// Page editing in place on the bench animation (a temporary copy made
// outside the timing): deleting page 2 and inserting a page at page 2, so
// that nearly the whole file moves, in megabytes moved per second, against
// a plain copy of the same number of bytes (read and written through the
// kernel, and with read/write of the standard library).
//
// Bytes moved: a delete moves everything after page 2 down over it; an
// insert appends the new page, moves everything from page 2 on up by the
// page's size and copies the page into the gap, so it moves the file's
// bytes from page 2 on plus the new page twice. The insert timing also
// holds what any save of that page costs (encoding it, the walk that finds
// the trailer): appendPage times that alone.
#include <benchmark/benchmark.h>

#include <cstring>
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

std::wstring wide(const std::filesystem::path& path) {
  const std::string narrow = path.string();
  return std::wstring(narrow.begin(), narrow.end());
}

// The page that is inserted: 400 x 300 at 8 bits, a pattern of bands.
constexpr int kWidth = 400, kHeight = 300;

struct Page {
  BitmapRecord converted{};
  PaletteInfo palette{};
};

int32_t begin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bits, uint32_t*, int32_t,
              int32_t, uintptr_t p1, uintptr_t, PaletteInfo** paletteInfo) {
  Page& page = *reinterpret_cast<Page*>(p1);
  page.converted = BitmapRecord{};
  page.converted.width = bitmap->width;
  page.converted.height = bitmap->height;
  page.converted.bitsPerPixel = bits;
  page.converted.bytesPerLine = bitmap->width;
  for (int k = 0; k < 256; ++k)
    page.palette.palette[k] = {uint8_t(k), uint8_t(255 - k), uint8_t(k / 2), 0};
  page.palette.colorCount = 256;
  *converted = &page.converted;
  *paletteInfo = &page.palette;
  return 1;
}

int32_t getRow(BitmapRecord*, BitmapRecord*, uint8_t* row, int32_t y, int32_t, uint32_t, uintptr_t,
               uintptr_t, PaletteInfo*) {
  for (int x = 0; x < kWidth; ++x) row[x] = uint8_t((x / 7 + y / 5) & 0xFF);
  return 1;
}

int32_t end(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo**) { return 1; }

// Saves the pattern page into `name` at page 2 (GIF_OPT_INSERT) or at the
// end (append).
int32_t savePage(const std::wstring& name, bool insert) {
  Page page;
  BitmapRecord source{};
  source.width = kWidth;
  source.height = kHeight;
  source.bitsPerPixel = 8;
  source.bytesPerLine = kWidth;
  source.rowOrder = KERN_ROWS_TOP_DOWN;
  FileOptions options{};
  options.pageNumber = insert ? 2 : 1;
  options.flags = insert ? GIF_OPT_INSERT : 0;
  SaveRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &source;
  request.bitsPerPixel = 8;
  request.flags = insert ? 0 : GIF_SAVE_APPEND;
  request.convertParam1 = reinterpret_cast<uintptr_t>(&page);
  request.options = &options;
  request.saveBegin = begin;
  request.saveEnd = end;
  request.saveGetRow = getRow;
  return fltSave(&request);
}

// Offset of page 2's first block (its extensions included): the end of
// page 1's image data, found by walking the copy.
int64_t secondPageStart(const std::vector<uint8_t>& d) {
  size_t at = 13;
  if (d.size() < at) return -1;
  if (d[10] & 0x80) at += size_t(3) << ((d[10] & 7) + 1);
  auto skipBlocks = [&] {
    while (at < d.size() && d[at] != 0) at += size_t(d[at]) + 1;
    ++at;
  };
  // Ends after the first image, at the trailer or at the end of the bytes.
  while (at < d.size() && d[at] != 0x3B) {
    if (d[at] == 0x21) {
      at += 2;
      skipBlocks();
    } else if (d[at] == 0x2C && at + 10 <= d.size()) {
      const uint8_t flags = d[at + 9];
      at += 10 + ((flags & 0x80) ? size_t(3) << ((flags & 7) + 1) : 0) + 1;
      skipBlocks();
      return int64_t(at);
    } else {
      return -1;
    }
  }
  return -1;
}

std::vector<uint8_t> sourceBytes() {
  std::ifstream in(kSource, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Deletes page 2, so that nearly the whole file moves down.
void deletePage(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const auto path = scratch("delete");
  const std::wstring name = wide(path);
  int64_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(kSource, path, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    DeletePageRequest request{name.c_str(), 2};
    if (fltDeletePage(&request) != GIF_OK) state.SkipWithError("delete");
    moved += int64_t(std::filesystem::file_size(path));
  }
  state.SetBytesProcessed(moved);
  std::filesystem::remove(path);
}

// Inserts a page at page 2; bytes moved as counted in the file comment.
void insertPage(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const int64_t start = secondPageStart(sourceBytes());
  if (start < 0) return state.SkipWithError("no second page");
  const auto path = scratch("insert");
  const std::wstring name = wide(path);
  const int64_t oldSize = int64_t(std::filesystem::file_size(kSource));
  int64_t moved = 0, pageBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(kSource, path, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (savePage(name, true) != GIF_OK) state.SkipWithError("insert");
    pageBytes = int64_t(std::filesystem::file_size(path)) - oldSize;
    moved += oldSize - start + 2 * pageBytes;
  }
  state.SetBytesProcessed(moved);
  state.counters["page bytes"] = double(pageBytes);
  std::filesystem::remove(path);
}

// The same page appended at the end: the insert's cost without the move.
void appendPage(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const auto path = scratch("append");
  const std::wstring name = wide(path);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(kSource, path, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (savePage(name, false) != GIF_OK) state.SkipWithError("append");
  }
  std::filesystem::remove(path);
}

// The file's bytes read from the copy and written to a second file in
// chunks of the page directory's move buffer (64 KiB), through the kernel.
void kernelCopy(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const auto from = scratch("copy-from");
  const auto to = scratch("copy-to");
  std::filesystem::copy_file(kSource, from, std::filesystem::copy_options::overwrite_existing);
  const std::wstring fromName = wide(from), toName = wide(to);
  std::vector<uint8_t> buffer(64 * 1024);
  int64_t copied = 0;
  for (auto _ : state) {
    const int32_t in = kernOpenFile(fromName.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    const int32_t out = kernOpenFile(toName.c_str(), KERN_OPEN_CREATE, KERN_PERM_READ);
    if (in == -1 || out == -1) state.SkipWithError("open");
    // Ends at the end of the source file.
    for (;;) {
      const int32_t got = kernRead(in, buffer.data(), uint32_t(buffer.size()));
      if (got <= 0) break;
      if (kernWrite(out, buffer.data(), uint32_t(got)) != got) state.SkipWithError("write");
      copied += got;
    }
    kernWrite(out, "", 0);
    kernCloseFile(in);
    kernCloseFile(out);
  }
  state.SetBytesProcessed(copied);
  std::filesystem::remove(from);
  std::filesystem::remove(to);
}

// The same bytes copied from one file to another with the standard library.
void plainCopy(benchmark::State& state) {
  if (!std::filesystem::exists(kSource)) return state.SkipWithError("bench corpus absent");
  const auto from = scratch("copy-from");
  const auto to = scratch("copy-to");
  std::filesystem::copy_file(kSource, from, std::filesystem::copy_options::overwrite_existing);
  std::vector<char> buffer(64 * 1024);
  int64_t copied = 0;
  for (auto _ : state) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Ends at the end of the source file.
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
      out.write(buffer.data(), in.gcount());
      copied += in.gcount();
    }
  }
  state.SetBytesProcessed(copied);
  std::filesystem::remove(from);
  std::filesystem::remove(to);
}

BENCHMARK(deletePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(insertPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(appendPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(kernelCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
