// The filter's block map (GIF_CONTEXT_BLOCK_MAP) and its description of a
// stream without pages (GIF_CONTEXT_EMPTY_STREAM) through fltInfo: kinds
// and byte ranges of every block of built files, an array too small for
// the map, descriptions that do not change under the two flags, and the
// map of every corpus file against the records giflib reads from it.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

struct Mapped {
  int32_t status = 0;
  FileInfoRecord info{};
  FileContext context{};
  std::vector<GifBlock> blocks;
  bool stateKept = false;
};

// fltInfo for page `page` of `path` with a fresh context of `flags`, and
// an array of `capacity` blocks (filled with a marker first).
Mapped describeWith(const std::filesystem::path& path, uint32_t flags, int32_t page = 1,
                    size_t capacity = 4096, uint32_t options = 0) {
  Mapped m;
  const int32_t file = kernOpenFile(widen(path.string()).c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return m;
  m.blocks.assign(capacity, GifBlock{-1, -1, -1});
  m.context.flags = flags;
  m.context.pageNumber = page;
  m.context.blocks = m.blocks.data();
  m.context.blockCapacity = int32_t(capacity);
  m.context.blockCount = -1;
  FileOptions o{};
  o.pageNumber = page;
  o.flags = options;
  InfoRequest request{file, &m.info, &m.context, &o};
  m.status = fltInfo(&request);
  kernCloseFile(file);
  m.stateKept = m.context.filterData != nullptr;
  fltFreeData(m.context.filterData, 0);
  m.context.filterData = nullptr;
  return m;
}

constexpr uint32_t kMap = GIF_CONTEXT_COUNT_PAGES | GIF_CONTEXT_BLOCK_MAP;

TEST(BlockMap, EveryBlockInFileOrderWithItsKindAndBytes) {
  GifBuilder b;
  b.header().screen(8, 8, 0x81).colorTable(2);
  std::vector<GifBlock> want;
  auto mark = [&](int32_t kind, auto&& build) {
    const int32_t first = int32_t(b.size());
    build();
    want.push_back({kind, first, int32_t(b.size())});
  };
  mark(GIF_BLOCK_LOOP, [&] { b.loop(0); });
  // Only NETSCAPE2.0 is a looping block.
  mark(GIF_BLOCK_APPLICATION, [&] { b.application("ANIMEXTS1.0", {1, 0, 0}); });
  mark(GIF_BLOCK_COMMENT, [&] { b.comment(std::string(300, 'c')); });
  mark(GIF_BLOCK_GRAPHIC_CONTROL, [&] { b.gce(0, 10, 0); });
  mark(GIF_BLOCK_IMAGE, [&] {
    b.image(0, 0, 2, 2, 0x80).colorTable(1).lzwPixels(2, {0, 1, 1, 0});
  });
  mark(GIF_BLOCK_TEXT, [&] { b.plainText(0, 0, 8, 8, 8, 8, 1, 0, "A"); });
  mark(GIF_BLOCK_EXTENSION, [&] { b.raw({0x21, 0x99, 2, 7, 7, 0}); });
  mark(GIF_BLOCK_APPLICATION, [&] { b.raw({0x21, 0xFF, 0}); });  // size 0: its own terminator
  mark(GIF_BLOCK_IMAGE, [&] { b.image(1, 1, 1, 1).lzwPixels(2, {1}); });
  mark(GIF_BLOCK_COMMENT, [&] { b.comment("the end"); });
  mark(GIF_BLOCK_TRAILER, [&] { b.trailer(); });
  b.raw({0xAA, 0xBB});  // after the trailer: never read
  TempFile file(b.bytes());

  const Mapped plain = describeWith(file.path(), GIF_CONTEXT_COUNT_PAGES);
  ASSERT_EQ(statusName(plain.status), statusName(GIF_OK));
  EXPECT_EQ(plain.context.blockCount, -1);  // not written without the flag
  EXPECT_EQ(plain.blocks[0].kind, -1);

  const Mapped m = describeWith(file.path(), kMap);
  ASSERT_EQ(statusName(m.status), statusName(GIF_OK));
  ASSERT_EQ(m.context.blockCount, int32_t(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.blocks[i].kind, want[i].kind);
    EXPECT_EQ(m.blocks[i].first, want[i].first);
    EXPECT_EQ(m.blocks[i].end, want[i].end);
  }
  EXPECT_EQ(m.blocks[want.size()].kind, -1);  // nothing written past the count
  // The description is the one the count gives without the map.
  EXPECT_EQ(std::memcmp(&m.info, &plain.info, sizeof m.info), 0);
  EXPECT_EQ(m.context.totalPages, plain.context.totalPages);
  EXPECT_EQ(m.info.totalPages, 3);
  EXPECT_TRUE(m.stateKept);

  // The map asks for the page count: a description without one maps nothing.
  const Mapped uncounted = describeWith(file.path(), GIF_CONTEXT_BLOCK_MAP);
  EXPECT_EQ(uncounted.status, GIF_OK);
  EXPECT_EQ(uncounted.context.blockCount, -1);

  // An array too small: its blocks are written, and the count says how
  // many the file holds.
  for (size_t capacity : {size_t(0), size_t(1), size_t(3)}) {
    SCOPED_TRACE(capacity);
    Mapped small = describeWith(file.path(), kMap, 2, capacity);
    ASSERT_EQ(small.status, GIF_OK);
    EXPECT_EQ(small.context.blockCount, int32_t(want.size()));
    EXPECT_EQ(small.info.pageNumber, 2);
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(small.blocks[i].first, want[i].first);
  }
  {  // A null array with a capacity is taken as none.
    const int32_t handle =
        kernOpenFile(widen(file.path().string()).c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    FileContext context{};
    context.flags = kMap;
    context.blockCapacity = 100;
    FileInfoRecord info{};
    FileOptions options{};
    InfoRequest request{handle, &info, &context, &options};
    EXPECT_EQ(fltInfo(&request), GIF_OK);
    EXPECT_EQ(context.blockCount, int32_t(want.size()));
    fltFreeData(context.filterData, 0);
    kernCloseFile(handle);
  }
}

TEST(BlockMap, DamagedStreamsMapWhatWasRead) {
  GifBuilder b;
  b.header().screen(1, 1).comment("x").gce(0, 0, 0);
  const int32_t image = int32_t(b.size());
  b.image(0, 0, 1, 1).lzwPixels(2, {1});
  const Bytes whole = b.trailer().bytes();
  const struct {
    const char* what;
    Bytes bytes;
    uint32_t options;
    int32_t status;
    int32_t blocks;
  } cases[] = {
      {"cut in the image data", Bytes(whole.begin(), whole.begin() + image + 12), 0, GIF_E_READ, 2},
      {"cut, tolerant", Bytes(whole.begin(), whole.begin() + image + 12), GIF_OPT_TOLERANT, GIF_OK,
       2},
      {"no trailer", Bytes(whole.begin(), whole.end() - 1), 0, GIF_E_READ, 3},
      {"a stray byte where a block begins",
       [&] {
         Bytes bad(whole.begin(), whole.end() - 1);
         bad.push_back(0x99);
         return bad;
       }(),
       0, GIF_E_FORMAT, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes);
    const Mapped m = describeWith(file.path(), kMap, 1, 16, c.options);
    EXPECT_EQ(statusName(m.status), statusName(c.status));
    EXPECT_EQ(m.context.blockCount, c.blocks);
    EXPECT_FALSE(m.stateKept && m.status != GIF_OK);
  }
}

TEST(EmptyStream, AStreamWithoutPagesIsAFileOfNoPagesOnlyWhenAsked) {
  const auto globalTable = [] {
    GifBuilder b;
    b.header().screen(40, 30, 0x81, 3).colorTable(2);
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
    bool loop;
  } cases[] = {
      {"trailer after the table", globalTable().trailer().bytes(), false},
      {"extensions, then the trailer",
       globalTable().loop(5).comment("no pages").gce(0, 1, 0).trailer().bytes(), true},
      {"a 0x00 read as the trailer", globalTable().loop(5).byte(0).bytes(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes);
    for (uint32_t count : {0u, uint32_t(GIF_CONTEXT_COUNT_PAGES)}) {
      SCOPED_TRACE(count);
      EXPECT_EQ(statusName(describeWith(file.path(), count).status), statusName(GIF_E_FORMAT));
      const Mapped m = describeWith(file.path(), count | GIF_CONTEXT_EMPTY_STREAM);
      ASSERT_EQ(statusName(m.status), statusName(GIF_OK));
      EXPECT_EQ(m.info.pageNumber, 0);
      EXPECT_EQ(m.context.totalPages, 0);
      if (count) {
        EXPECT_EQ(m.info.totalPages, 0);
      }
      EXPECT_EQ(m.info.width, 0);
      EXPECT_EQ(m.info.height, 0);
      EXPECT_EQ(m.info.imageBytes, 0u);
      EXPECT_EQ(m.info.compression[0], L'\0');
      EXPECT_EQ(m.info.screenWidth, 40);
      EXPECT_EQ(m.info.screenHeight, 30);
      EXPECT_EQ(m.info.flags & GIF_INFO_GLOBAL_PALETTE, GIF_INFO_GLOBAL_PALETTE);
      EXPECT_EQ(m.info.backgroundColor, KERN_COLOR_INDEX(3));
      EXPECT_EQ((m.info.flags & GIF_INFO_LOOP) != 0, c.loop);
      if (c.loop) {
        EXPECT_EQ(m.info.loopCount, 5);
      }
      EXPECT_FALSE(m.stateKept);
    }
    // Mapped, with its trailer last.
    const Mapped m = describeWith(file.path(), kMap | GIF_CONTEXT_EMPTY_STREAM);
    ASSERT_EQ(m.status, GIF_OK);
    ASSERT_GT(m.context.blockCount, 0);
    EXPECT_EQ(m.blocks[size_t(m.context.blockCount - 1)].kind, GIF_BLOCK_TRAILER);
    // Such a stream has nothing to load.
    FileContext context{};
    context.flags = GIF_CONTEXT_EMPTY_STREAM;
    FileOptions options{};
    FileInfoRecord info{};
    BitmapRecord bitmap{};
    bitmap.width = bitmap.height = 1;
    bitmap.bitsPerPixel = 8;
    bitmap.bytesPerLine = 4;
    const std::wstring name = widen(file.path().string());
    LoadRequest load{name.c_str(),
                     &bitmap,
                     [](FileInfoRecord*, BitmapRecord*, uint8_t*, int32_t, int32_t, int32_t,
                        uintptr_t) -> int32_t { return 1; },
                     0,
                     0,
                     &info,
                     &context,
                     &options};
    EXPECT_EQ(statusName(fltLoad(&load)), statusName(GIF_E_FORMAT));
    EXPECT_EQ(context.filterData, nullptr);
  }
  // A text page is a page: such a stream is described as ever.
  GifBuilder text;
  text.header().screen(8, 8).plainText(0, 0, 8, 8, 8, 8, 1, 0, "A").trailer();
  TempFile file(text.bytes());
  const Mapped m = describeWith(file.path(), GIF_CONTEXT_COUNT_PAGES | GIF_CONTEXT_EMPTY_STREAM);
  EXPECT_EQ(m.status, GIF_OK);
  EXPECT_EQ(m.info.pageNumber, 1);
  EXPECT_EQ(m.info.totalPages, 1);
}

// ---- the corpus against giflib -----------------------------------------

// The extension labels giflib reads in front of each image, and after
// the last one, in file order.
struct PeerRecords {
  bool ok = false;
  std::vector<std::vector<int>> beforeImage;
  std::vector<int> afterLast;
};

PeerRecords recordsWithGiflib(const std::filesystem::path& path) {
  PeerRecords out;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return out;
  const bool slurped = DGifSlurp(gif) == GIF_OK;
  auto labels = [](const ExtensionBlock* blocks, int count) {
    std::vector<int> result;
    // Continuation sub-blocks come as records of function 0.
    for (int i = 0; i < count; ++i)
      if (blocks[i].Function != CONTINUE_EXT_FUNC_CODE) result.push_back(blocks[i].Function);
    return result;
  };
  if (slurped) {
    out.ok = true;
    for (int i = 0; i < gif->ImageCount; ++i)
      out.beforeImage.push_back(
          labels(gif->SavedImages[i].ExtensionBlocks, gif->SavedImages[i].ExtensionBlockCount));
    out.afterLast = labels(gif->ExtensionBlocks, gif->ExtensionBlockCount);
  }
  DGifCloseFile(gif, &error);
  return out;
}

int labelOf(const GifBlock& block, const Bytes& bytes) {
  switch (block.kind) {
    case GIF_BLOCK_TEXT:
      return PLAINTEXT_EXT_FUNC_CODE;
    case GIF_BLOCK_GRAPHIC_CONTROL:
      return GRAPHICS_EXT_FUNC_CODE;
    case GIF_BLOCK_COMMENT:
      return COMMENT_EXT_FUNC_CODE;
    case GIF_BLOCK_LOOP:
    case GIF_BLOCK_APPLICATION:
      return APPLICATION_EXT_FUNC_CODE;
    default:
      return bytes[size_t(block.first) + 1];
  }
}

TEST(BlockMap, CorpusFilesMapAsGiflibReadsThem) {
  const auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  int compared = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const Mapped plain = describeWith(path, GIF_CONTEXT_COUNT_PAGES, 2);
    const Mapped m = describeWith(path, kMap, 2, 1 << 16);
    // Results do not depend on the map.
    ASSERT_EQ(m.status, plain.status);
    if (m.status != GIF_OK) continue;
    EXPECT_EQ(std::memcmp(&m.info, &plain.info, sizeof m.info), 0);
    ASSERT_GT(m.context.blockCount, 0);
    ASSERT_LE(m.context.blockCount, 1 << 16);
    const Bytes bytes = readFileBytes(path);
    // The blocks follow each other from the end of the global table to
    // the trailer.
    const std::vector<GifBlock> blocks(m.blocks.begin(), m.blocks.begin() + m.context.blockCount);
    const int32_t table = (bytes[10] & 0x80) ? 3 << ((bytes[10] & 7) + 1) : 0;
    EXPECT_EQ(blocks.front().first, 13 + table);
    for (size_t i = 1; i < blocks.size(); ++i) ASSERT_EQ(blocks[i].first, blocks[i - 1].end) << i;
    EXPECT_EQ(blocks.back().kind, GIF_BLOCK_TRAILER);
    EXPECT_LE(blocks.back().end, int32_t(bytes.size()));
    int pages = 0;
    for (const GifBlock& block : blocks)
      pages += block.kind == GIF_BLOCK_IMAGE || block.kind == GIF_BLOCK_TEXT;
    EXPECT_EQ(pages, m.info.totalPages);

    const PeerRecords peer = recordsWithGiflib(path);
    if (!peer.ok) continue;
    std::vector<std::vector<int>> before(1);
    for (const GifBlock& block : blocks) {
      if (block.kind == GIF_BLOCK_TRAILER) break;
      if (block.kind == GIF_BLOCK_IMAGE)
        before.emplace_back();
      else
        before.back().push_back(labelOf(block, bytes));
    }
    const std::vector<int> after = before.back();
    before.pop_back();
    EXPECT_EQ(before, peer.beforeImage);
    EXPECT_EQ(after, peer.afterLast);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace pellgif::test
