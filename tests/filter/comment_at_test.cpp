// fltComment at a position the host knows (GIF_OPT_COMMENT_AT): the same
// comment as the lookup by page, from the positions the block map and the
// kept state report, through the host's open file or by name; positions
// that are no comment's; buffers; faults; and every corpus file's pages
// against the lookup by page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

struct Result {
  int32_t status;
  std::string text;  // the bytes copied into the buffer
};

// fltComment of the comment at `position`, through `handle` (or by name
// when it is -1), into a buffer of `size` bytes (none when 0).
Result commentAt(const wchar_t* name, int32_t handle, int32_t position, uint32_t size = 1000) {
  FileOptions options{};
  options.flags = GIF_OPT_COMMENT_AT;
  options.pageNumber = 1;  // not looked at
  std::vector<uint8_t> buffer(size + 1, 0xEE);
  CommentAtRequest request{
      {name, GIF_COMMENT_KIND, size ? buffer.data() : nullptr, size, &options}, handle, position};
  const int32_t status = fltComment(&request.request);
  size_t copied = 0;
  while (copied < size && buffer[copied] != 0xEE) ++copied;
  EXPECT_EQ(buffer[size], 0xEE) << "written past the buffer";
  return {status, std::string(buffer.begin(), buffer.begin() + long(copied))};
}

Result commentOfPage(const wchar_t* name, int32_t page) {
  FileOptions options{};
  options.pageNumber = page;
  std::vector<uint8_t> buffer(1 << 16, 0xEE);
  CommentRequest request{name, GIF_COMMENT_KIND, buffer.data(), uint32_t(buffer.size()), &options};
  const int32_t status = fltComment(&request);
  const size_t copied = status > 0 ? std::min(size_t(status), buffer.size()) : 0;
  return {status, std::string(buffer.begin(), buffer.begin() + long(copied))};
}

// Every page's commentPosition, as fltInfo reports it under a kept state
// (0: none); empty when the file cannot be described.
std::vector<int32_t> keptCommentPositions(const std::wstring& name) {
  std::vector<int32_t> positions;
  const int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (file == -1) return positions;
  FileContext context{};
  context.flags = GIF_CONTEXT_KEEP_STATE;
  FileInfoRecord info{};
  for (int32_t page = 1;; ++page) {
    FileOptions options{};
    options.pageNumber = page;
    context.pageNumber = page;
    InfoRequest request{file, &info, &context, &options};
    if (fltInfo(&request) != GIF_OK || info.pageNumber != page) break;
    positions.push_back(info.commentPosition);
  }
  fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  return positions;
}

// The map of the file's blocks.
std::vector<GifBlock> mapOf(const std::wstring& name) {
  std::vector<GifBlock> blocks(256);
  const int32_t file = kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  FileContext context{};
  context.flags = GIF_CONTEXT_COUNT_PAGES | GIF_CONTEXT_BLOCK_MAP;
  context.pageNumber = 1;
  context.blocks = blocks.data();
  context.blockCapacity = int32_t(blocks.size());
  FileOptions options{};
  options.pageNumber = 1;
  FileInfoRecord info{};
  InfoRequest request{file, &info, &context, &options};
  EXPECT_EQ(fltInfo(&request), GIF_OK);
  fltFreeData(context.filterData, 0);
  kernCloseFile(file);
  blocks.resize(size_t(std::max(context.blockCount, 0)));
  return blocks;
}

GifBuilder head() { return GifBuilder().header().screen(4, 4, 0x80).colorTable(1); }
GifBuilder& image(GifBuilder& b) { return b.image(0, 0, 2, 2).lzwPixels(2, {0, 1, 1, 0}); }

std::string long600() {
  std::string text;
  for (int i = 0; i < 600; ++i) text.push_back(char('a' + i % 26));
  return text;
}

// c1 LONG [page 1] c3 [page 2: text] [page 3] c5 [page 4] c6: the comments
// in file order, and the one each page shows.
struct Fixture {
  TempFile file;
  std::vector<std::string> comments{"c1", long600(), "c3", "c5", "c6"};
  std::vector<std::string> pageComment{long600(), "c3", "c3", "c5"};
  Fixture() : file(build()) {}
  static Bytes build() {
    GifBuilder b = head();
    b.comment("c1").comment(long600());
    image(b).comment("c3").gce(0, 0, 0);
    b.plainText(0, 0, 8, 8, 8, 8, 1, 0, "text").loop(0);
    image(b).comment("c5");
    image(b).comment("c6").trailer();
    return b.bytes();
  }
};

TEST(CommentAt, MapAndKeptPositionsGiveTheCommentsOfTheLookupByPage) {
  Fixture f;
  std::vector<int32_t> mapped;
  for (const GifBlock& block : mapOf(f.file.wide()))
    if (block.kind == GIF_BLOCK_COMMENT) mapped.push_back(block.first + 2);
  ASSERT_EQ(mapped.size(), f.comments.size());
  const int32_t handle = kernOpenFile(f.file.name(), KERN_OPEN_READ, KERN_PERM_READ);
  ASSERT_NE(handle, -1);
  for (size_t i = 0; i < mapped.size(); ++i) {
    SCOPED_TRACE("comment " + std::to_string(i + 1));
    const Result byHandle = commentAt(nullptr, handle, mapped[i]);
    EXPECT_EQ(byHandle.status, int32_t(f.comments[i].size()));
    EXPECT_EQ(byHandle.text, f.comments[i]);
    const Result byName = commentAt(f.file.name(), -1, mapped[i]);
    EXPECT_EQ(byName.status, byHandle.status);
    EXPECT_EQ(byName.text, byHandle.text);
  }
  // Read in any order, through the one handle, which stays open.
  EXPECT_EQ(commentAt(nullptr, handle, mapped[3]).text, "c5");
  EXPECT_EQ(commentAt(nullptr, handle, mapped[0]).text, "c1");
  EXPECT_EQ(kernOpenFileCount(), 1);
  kernCloseFile(handle);

  const std::vector<int32_t> kept = keptCommentPositions(f.file.wide());
  ASSERT_EQ(kept.size(), f.pageComment.size());
  for (size_t page = 0; page < kept.size(); ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    EXPECT_EQ(commentAt(f.file.name(), -1, kept[page]).text, f.pageComment[page]);
    EXPECT_EQ(commentOfPage(f.file.name(), int32_t(page + 1)).text, f.pageComment[page]);
  }
  EXPECT_EQ(filterLiveCount(), 0);
  EXPECT_EQ(kernOpenFileCount(), 0);
}

TEST(CommentAt, BuffersAndLengthOnly) {
  Fixture f;
  const int32_t at = mapOf(f.file.wide())[1].first + 2;  // the 600-byte comment
  for (uint32_t size : {0u, 1u, 100u, 600u, 1000u}) {
    SCOPED_TRACE("buffer of " + std::to_string(size));
    const Result r = commentAt(f.file.name(), -1, at, size);
    EXPECT_EQ(r.status, 600);
    EXPECT_EQ(r.text, f.comments[1].substr(0, size));
  }
}

TEST(CommentAt, PositionsThatAreNoCommentsAndCommentsCutShort) {
  Fixture f;
  const std::vector<GifBlock> blocks = mapOf(f.file.wide());
  const GifBlock& last = blocks[blocks.size() - 2];  // "c6", before the trailer
  ASSERT_EQ(last.kind, GIF_BLOCK_COMMENT);
  const Bytes whole = f.file.read();
  TempFile cut(Bytes(whole.begin(), whole.begin() + last.first + 4));  // inside "c6"
  TempFile noData(GifBuilder(head()).raw({0x21, 0xFE, 0}).bytes());
  struct Case {
    const char* name;
    const TempFile& file;
    int32_t position;
    int32_t want;
  };
  const int32_t image = blocks[2].first;
  ASSERT_EQ(blocks[2].kind, GIF_BLOCK_IMAGE);
  for (const Case& c : {
           Case{"none (0)", f.file, 0, GIF_E_FORMAT},
           Case{"negative", f.file, -5, GIF_E_FORMAT},
           Case{"inside the header", f.file, 14, GIF_E_FORMAT},
           Case{"an image's descriptor", f.file, image + 2, GIF_E_FORMAT},
           Case{"one byte into the comment", f.file, blocks[0].first + 3, GIF_E_FORMAT},
           Case{"the comment's introducer", f.file, blocks[0].first, GIF_E_FORMAT},
           Case{"past the end of the file", f.file, int32_t(whole.size()) + 10, GIF_E_READ},
           Case{"a comment cut short", cut, last.first + 2, GIF_E_READ},
           Case{"a comment of no data", noData, 13 + 6 + 2, 0},
       }) {
    SCOPED_TRACE(c.name);
    for (bool byHandle : {false, true}) {
      const int32_t handle =
          byHandle ? kernOpenFile(c.file.name(), KERN_OPEN_READ, KERN_PERM_READ) : -1;
      const Result r = commentAt(byHandle ? nullptr : c.file.name(), handle, c.position);
      EXPECT_EQ(statusName(r.status), statusName(c.want));
      EXPECT_EQ(r.text, "");
      if (byHandle) kernCloseFile(handle);
    }
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
  // Without the flag the members after the request are not looked at.
  FileOptions options{};
  options.pageNumber = 4;
  std::vector<uint8_t> buffer(10);
  CommentAtRequest request{
      {f.file.name(), GIF_COMMENT_KIND, buffer.data(), 10, &options}, 12345, 1};
  EXPECT_EQ(fltComment(&request.request), 2);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "c5");
  // A missing file, and no name without a handle.
  EXPECT_EQ(commentAt(L"/nonexistent/dir/none.gif", -1, 20).status, GIF_E_OPEN);
  EXPECT_EQ(commentAt(nullptr, -1, 20).status, GIF_E_OPEN);
}

// Every allocation and read cut short: the documented status, nothing
// copied, nothing left allocated, the host's file still open.
TEST(CommentAt, FaultInjection) {
  Fixture f;
  const int32_t at = mapOf(f.file.wide())[1].first + 2;
  const int32_t handle = kernOpenFile(f.file.name(), KERN_OPEN_READ, KERN_PERM_READ);
  for (int kind = 0; kind < 2; ++kind) {
    for (int64_t n = kind == 1 ? 0 : 1;; ++n) {
      SCOPED_TRACE((kind == 0 ? "allocation " : "read limit ") + std::to_string(n));
      Result r;
      bool reached;
      {
        FaultScope faults;
        if (kind == 0) kernFaultAllocation(n);
        if (kind == 1) kernFaultReadLimit(n);
        r = commentAt(nullptr, handle, at);
        const KernCounters k = kernCounters();
        reached = kind == 0 ? k.allocations >= n : k.bytesRead >= n;
      }
      if (r.status < 0) {
        EXPECT_EQ(statusName(r.status), statusName(kind == 0 ? GIF_E_NOMEM : GIF_E_READ));
        EXPECT_EQ(r.text, "");
      } else {
        EXPECT_EQ(r.status, 600);
        EXPECT_EQ(r.text, f.comments[1]);
      }
      EXPECT_EQ(filterLiveCount(), 0);
      EXPECT_EQ(kernOpenFileCount(), 1);
      if (HasFailure() || !reached) break;
    }
  }
  kernCloseFile(handle);
}

// Every page of every corpus file with a comment in effect: the comment at
// the position the kept state reports is the one the lookup by page gives.
TEST(CommentAt, CorpusPagesAgreeWithTheLookupByPage) {
  const std::vector<std::filesystem::path> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "the corpus is absent";
  int compared = 0;
  for (const std::filesystem::path& path : files) {
    const std::wstring name = widen(path.string());
    const std::vector<int32_t> kept = keptCommentPositions(name);
    for (size_t page = 0; page < kept.size(); ++page) {
      if (kept[page] == 0) continue;
      SCOPED_TRACE(path.string() + " page " + std::to_string(page + 1));
      const Result byPage = commentOfPage(name.c_str(), int32_t(page + 1));
      const Result known = commentAt(name.c_str(), -1, kept[page], 1 << 16);
      EXPECT_EQ(known.status, byPage.status);
      EXPECT_EQ(known.text, byPage.text);
      ++compared;
    }
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace pellgif::test
