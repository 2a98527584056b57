// The streamed optimizer (tryOptimizeFeed) against the optimizer of the
// whole animation in memory: the same bytes at levels 1 and 2, lossless
// and lossy, on any number of threads; feeds that fail or change between
// passes give a status and leave no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pellgif/optimize.hpp"
#include "pellgif/pipeline.hpp"

namespace pellgif {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string name = (fs::temp_directory_path() / "pellgif-stream-XXXXXX").string();
    path = mkdtemp(name.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path file(const std::string& name) const { return path / name; }
};

std::vector<char> bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The frames of an animation in memory as a feed; from the second pass
// on it fails at frame `failAt`.
struct AnimationFeed {
  const Animation& a;
  size_t at = 0;
  int passes = 0;
  long failAt = -1;
};

FrameFeed feedOf(AnimationFeed& s) {
  FrameFeed feed;
  feed.rewind = [&s]() -> int32_t {
    s.at = 0;
    ++s.passes;
    return GIF_OK;
  };
  feed.next = [&s](FrameIn& frame, bool& done) -> int32_t {
    done = s.at >= s.a.frameCount();
    if (done) return GIF_OK;
    if (s.failAt >= 0 && s.passes >= 2 && long(s.at) == s.failAt) return GIF_E_READ;
    const std::vector<Pixel> pixels = s.a.frame(s.at);
    frame.image.width = s.a.width;
    frame.image.height = s.a.height;
    frame.image.pixels.resize(pixels.size() * 4);
    for (size_t k = 0; k < pixels.size(); ++k)
      for (int c = 0; c < 4; ++c)
        frame.image.pixels[k * 4 + size_t(c)] = uint8_t(pixels[k] >> (8 * c));
    frame.delay = s.a.delays[s.at];
    frame.userInput = s.a.userInput[s.at];
    frame.comment = s.a.comments[s.at];
    ++s.at;
    return GIF_OK;
  };
  return feed;
}

// The bytes optimizeAnimation and writeOptimized make, or empty when the
// frames cannot be written.
std::vector<char> wholeBytes(const Animation& a, const OptimizeOptions& options,
                             const fs::path& path) {
  OptimizedAnimation plan;
  std::string error;
  if (!optimizeAnimation(a, options, plan, error)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (writeOptimized(path, plan) != GIF_OK) return {};
  std::vector<char> bytes = bytesOf(path);
  EXPECT_EQ(bytes.size(), plan.bytes);
  return bytes;
}

// Streamed (and held, where it fits) and whole, at levels 1 and 2
// lossless on 1 and 4 threads and at level 2 lossy: the same bytes.
void expectSameBytes(const Animation& a, const TempDir& dir, bool lossyToo = true) {
  for (int level : {1, 2})
    for (int lossy : {0, 80}) {
      if (lossy && (!lossyToo || level == 1)) continue;
      OptimizeOptions options;
      options.level = level;
      options.lossy = lossy;
      const std::vector<char> want = wholeBytes(a, options, dir.file("whole.gif"));
      for (int threads : {1, 4, 0}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", lossy " + std::to_string(lossy) + ", " +
                     std::to_string(threads) + " threads");
        // 0: one thread, the frames held whole; else streamed.
        options.threads = std::max(threads, 1);
        options.holdBytes = threads == 0 ? size_t(8) << 20 : 0;
        AnimationFeed source{a};
        std::string error;
        uint64_t written = 0;
        const int32_t status = tryOptimizeFeed(feedOf(source), dir.file("streamed.gif"), options,
                                               a.loop, &error, &written);
        if (want.empty()) {
          EXPECT_EQ(status, GIF_E_FORMAT);
          EXPECT_FALSE(fs::exists(dir.file("streamed.gif")));
          continue;
        }
        ASSERT_EQ(status, GIF_OK) << error;
        const std::vector<char> got = bytesOf(dir.file("streamed.gif"));
        EXPECT_EQ(written, got.size());
        EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
      }
    }
}

using Paint = Pixel (*)(int frame, int x, int y);

Animation paint(int width, int height, int frames, Paint colour) {
  Animation a;
  a.width = width;
  a.height = height;
  a.loop = 0;
  std::vector<Pixel> pixels(size_t(width) * size_t(height));
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels[size_t(y) * size_t(width) + size_t(x)] = colour(f, x, y);
    addPixels(a, pixels, 10 * (f % 3 + 1), f == 2,
              f < 3 ? std::optional<std::string>("first") : std::optional<std::string>("later"));
  }
  return a;
}

constexpr Pixel kOpaque = 0xFF000000u;

TEST(OptimizeStream, SameBytesAsTheWholeAnimation) {
  struct Case {
    const char* name;
    int width, height, frames;
    Paint colour;
  };
  const Case cases[] = {
      // A sprite moving over a still background: a global table.
      {"sprite", 48, 32, 12,
       [](int f, int x, int y) -> Pixel {
         if (x >= f * 3 && x < f * 3 + 6 && y >= 10 && y < 18) return kOpaque | 0x0000FF;
         return kOpaque | uint32_t((x / 8 + y / 8) % 4) * 0x303030u;
       }},
      // More than 256 colours in all: local tables, one of them shared.
      {"drifting", 40, 24, 9,
       [](int f, int x, int y) -> Pixel {
         return kOpaque | uint32_t(x * 6 + f * 2) | uint32_t(y * 10) << 8 | uint32_t(f * 20) << 16;
       }},
      // Few colours per frame (smaller depths), a transparent corner that
      // comes and goes (pages cleared), frames that repeat.
      {"blinking", 30, 30, 10,
       [](int f, int x, int y) -> Pixel {
         if (x < 10 && y < 10 && f % 3 == 1) return 0;
         if ((f / 2) % 2) return kOpaque | uint32_t(f * 25) << 8;
         return kOpaque | uint32_t((x + y + f) % 5) * 0x2F0000u;
       }},
      // A screen that returns to an earlier frame (disposal 3 chains).
      {"flicker", 36, 20, 14,
       [](int f, int x, int y) -> Pixel {
         const bool lit =
             f % 2 == 1 && x >= (f * 2) % 30 && x < (f * 2) % 30 + 5 && y > 4 && y < 14;
         return lit ? kOpaque | 0xFFFFFF : kOpaque | uint32_t(x % 7) * 0x101010u;
       }},
      // One frame; a 1x1 screen.
      {"single", 16, 16, 1,
       [](int, int x, int y) -> Pixel { return kOpaque | uint32_t(x * 16 + y); }},
      {"dot", 1, 1, 5, [](int f, int, int) -> Pixel { return f % 2 ? kOpaque : 0; }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameBytes(paint(c.width, c.height, c.frames, c.colour), dir);
  }
}

TEST(OptimizeStream, FeedsThatFailLeaveNoFile) {
  const Animation a = paint(24, 16, 8, [](int f, int x, int y) -> Pixel {
    return kOpaque | uint32_t(x / 2 * 9 + f * 3) | uint32_t(y / 2 * 15) << 8 |
           uint32_t(f * 31) << 16;
  });
  TempDir dir;
  for (long failAt : {0, 5, 7})
    for (int level : {1, 2}) {
      AnimationFeed source{a};
      source.failAt = failAt;
      OptimizeOptions options;
      options.level = level;
      options.holdBytes = 0;  // streamed, read again
      std::string error;
      const int32_t status =
          tryOptimizeFeed(feedOf(source), dir.file("out.gif"), options, {}, &error);
      SCOPED_TRACE("level " + std::to_string(level) + ", failing at " + std::to_string(failAt));
      EXPECT_EQ(status, GIF_E_READ) << error;
      EXPECT_FALSE(error.empty());
      EXPECT_FALSE(fs::exists(dir.file("out.gif")));
    }
  // Nothing but the output's own name was made beside it.
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_EQ(entry.path().filename(), "out.gif");
}

// A corpus folder: the environment's, else the one beside the project.
fs::path corpusDir(const char* variable, const char* beside) {
  const char* env = std::getenv(variable);
  fs::path dir = env && *env ? fs::path(env) : fs::path(beside);
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

bool sanitized() {
#ifdef PELLGIF_SANITIZED_BUILD
  return true;
#else
  const char* flag = std::getenv("PELLGIF_SANITIZED");
  return flag && *flag && std::string(flag) != "0";
#endif
}

// Every animation of a folder: streamed as the whole (every fourth under
// the sanitizers, lossless only there).
int sweep(const fs::path& dir) {
  TempDir temp;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".gif")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  int checked = 0, seen = 0;
  for (const fs::path& file : files) {
    Animation a;
    if (tryReadAnimation(file, a) != GIF_OK || a.frameCount() < 2) continue;
    if (sanitized() && seen++ % 4 != 0) continue;
    SCOPED_TRACE(file.string());
    expectSameBytes(a, temp, !sanitized());
    ++checked;
  }
  return checked;
}

TEST(OptimizeStream, CorpusAnimationsSameBytes) {
  const fs::path dir = corpusDir("PELLGIF_CORPUS", PELLGIF_CORPUS_DIR);
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  EXPECT_GT(sweep(dir), 0);
}

TEST(OptimizeStream, BenchAnimationsSameBytes) {
  const fs::path dir = corpusDir("PELLGIF_BENCH_CORPUS", PELLGIF_BENCH_CORPUS_DIR);
  if (dir.empty()) GTEST_SKIP() << "no bench corpus";
  if (sanitized()) GTEST_SKIP() << "large files, under the sanitizers";
  EXPECT_GT(sweep(dir), 0);
}

}  // namespace
}  // namespace pellgif
