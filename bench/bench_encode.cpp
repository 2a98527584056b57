// Encode throughput: every frame of the bench corpus, decoded with giflib
// first, saved with fltSave and with giflib's EGifPutLine on the same
// indices, in megapixels per second, with both output sizes as counters.
//
// The host here keeps each frame as a bitmap at the page's depth, packed
// MSB-first as a host's 1-, 2- or 4-bit bitmap is (packed once, outside
// the timing), and hands rows over by copying them; giflib is handed the
// 8-bit indices it takes. Each side does only what its interface needs.
//
// An animation is one file for both: giflib opens it once and writes
// every frame in one pass; fltSave saves one page per call, so frame k is
// a call that opens the file, walks the k - 1 pages already there to find
// the trailer, appends, and closes it. Both timings cover writing the
// whole file from nothing.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gif.h"

namespace {

// One frame as 8-bit indices, the same rows packed at its depth, and its
// palette.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> indices;
  int bits = 8;                 // depth of `packed`
  int packedRowBytes = 0;       // bytes of one packed row
  std::vector<uint8_t> packed;  // row-major, packedRowBytes per row
  std::vector<PaletteEntry> palette;
  int colorCount = 0;
};

// A minimal host: the converted bitmap is the frame at the page's depth,
// rows packed MSB-first on request.
struct Job {
  const Image* image;
  BitmapRecord converted{};
  PaletteInfo palette{};
};

int32_t begin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bits, uint32_t*, int32_t,
              int32_t, uintptr_t p1, uintptr_t, PaletteInfo** paletteInfo) {
  Job& job = *reinterpret_cast<Job*>(p1);
  job.converted = BitmapRecord{};
  job.converted.width = bitmap->width;
  job.converted.height = bitmap->height;
  job.converted.bitsPerPixel = bits;
  job.converted.bytesPerLine = (bitmap->width * bits + 7) / 8;
  for (int k = 0; k < job.image->colorCount && k < 256; ++k)
    job.palette.palette[k] = job.image->palette[size_t(k)];
  job.palette.colorCount = 1 << bits;
  *converted = &job.converted;
  *paletteInfo = &job.palette;
  return 1;
}

int32_t getRow(BitmapRecord*, BitmapRecord* converted, uint8_t* row, int32_t y, int32_t, uint32_t,
               uintptr_t p1, uintptr_t, PaletteInfo*) {
  const Image& im = *reinterpret_cast<Job*>(p1)->image;
  if (converted->bitsPerPixel != im.bits) return 0;
  std::memcpy(row, &im.packed[size_t(y) * size_t(im.packedRowBytes)], size_t(im.packedRowBytes));
  return 1;
}

int32_t end(BitmapRecord*, BitmapRecord**, uint32_t*, int32_t, PaletteInfo**) { return 1; }

int32_t save(const std::wstring& name, const Image& im, int bits, bool append) {
  Job job{&im};
  BitmapRecord source{};
  source.width = im.width;
  source.height = im.height;
  source.bitsPerPixel = 8;
  source.bytesPerLine = im.width;
  source.rowOrder = KERN_ROWS_TOP_DOWN;
  FileOptions options{};
  options.pageNumber = 1;
  SaveRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &source;
  request.bitsPerPixel = bits;
  request.flags = append ? GIF_SAVE_APPEND : 0;
  request.convertParam1 = reinterpret_cast<uintptr_t>(&job);
  request.options = &options;
  request.saveBegin = begin;
  request.saveEnd = end;
  request.saveGetRow = getRow;
  return fltSave(&request);
}

int depthOf(const Image& im) {
  int d = 1;
  while (d < 8 && (1 << d) < im.colorCount) ++d;
  return d;
}

// Packs the frame's rows at its depth, MSB-first.
void pack(Image& im) {
  im.bits = depthOf(im);
  im.packedRowBytes = (im.width * im.bits + 7) / 8;
  im.packed.assign(size_t(im.packedRowBytes) * size_t(im.height), 0);
  for (int y = 0; y < im.height; ++y) {
    const uint8_t* src = &im.indices[size_t(y) * size_t(im.width)];
    uint8_t* row = &im.packed[size_t(y) * size_t(im.packedRowBytes)];
    for (int x = 0; x < im.width; ++x) {
      const int bit = x * im.bits;
      row[bit / 8] |= uint8_t((src[x] & ((1 << im.bits) - 1)) << (8 - im.bits - bit % 8));
    }
  }
}

struct Frames {
  std::vector<Image> images;
  int64_t pixels = 0;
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
      if (!map) continue;
      Image im;
      im.width = s.ImageDesc.Width;
      im.height = s.ImageDesc.Height;
      im.indices.assign(s.RasterBits, s.RasterBits + size_t(im.width) * size_t(im.height));
      for (int k = 0; k < map->ColorCount; ++k)
        im.palette.push_back({map->Colors[k].Blue, map->Colors[k].Green, map->Colors[k].Red, 0});
      im.colorCount = map->ColorCount;
      pack(im);
      f.pixels += int64_t(im.width) * im.height;
      f.images.push_back(std::move(im));
    }
  }
  DGifCloseFile(gif, &error);
  return f;
}

std::filesystem::path outPath(const char* tag) {
  return std::filesystem::temp_directory_path() / (std::string("pellgif-bench-") + tag + ".gif");
}

void encodePellgif(benchmark::State& state, const Frames* frames) {
  const auto out = outPath("pellgif");
  const std::string narrow = out.string();
  const std::wstring name(narrow.begin(), narrow.end());
  for (auto _ : state) {
    for (size_t i = 0; i < frames->images.size(); ++i) {
      const Image& im = frames->images[i];
      if (save(name, im, depthOf(im), i > 0) != GIF_OK) state.SkipWithError("save");
    }
  }
  state.counters["MPix/s"] = benchmark::Counter(double(frames->pixels) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = double(std::filesystem::file_size(out));
  std::filesystem::remove(out);
}

void encodeGiflib(benchmark::State& state, const Frames* frames) {
  const auto out = outPath("giflib");
  for (auto _ : state) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(out.c_str(), false, &error);
    const auto& first = frames->images[0];
    EGifPutScreenDesc(gif, first.width, first.height, 8, 0, nullptr);
    for (const auto& im : frames->images) {
      const int depth = depthOf(im);
      ColorMapObject* map = GifMakeMapObject(1 << depth, nullptr);
      for (int k = 0; k < im.colorCount && k < (1 << depth); ++k)
        map->Colors[k] = {im.palette[size_t(k)].red, im.palette[size_t(k)].green,
                          im.palette[size_t(k)].blue};
      EGifPutImageDesc(gif, 0, 0, im.width, im.height, false, map);
      for (int y = 0; y < im.height; ++y)
        EGifPutLine(gif, const_cast<GifPixelType*>(&im.indices[size_t(y) * size_t(im.width)]),
                    im.width);
      GifFreeMapObject(map);
    }
    EGifCloseFile(gif, &error);
  }
  state.counters["MPix/s"] = benchmark::Counter(double(frames->pixels) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = double(std::filesystem::file_size(out));
  std::filesystem::remove(out);
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<std::pair<std::string, Frames>> corpus;
  const std::filesystem::path dir = PELLGIF_BENCH_CORPUS_DIR;
  if (std::filesystem::is_directory(dir)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".gif") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      Frames f = load(p);
      if (!f.images.empty()) corpus.emplace_back(p.stem().string(), std::move(f));
    }
  }
  for (const auto& [name, frames] : corpus) {
    benchmark::RegisterBenchmark(("encode/pellgif/" + name).c_str(), encodePellgif, &frames)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("encode/giflib/" + name).c_str(), encodeGiflib, &frames)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
