// Comment access: which Comment Extension belongs to a page, what is copied
// and returned, the statuses of broken streams, and release of the file and
// the gathered comment on every failure path under fault injection.
#include "comment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "test_util.h"

namespace pellgif::test {
namespace {

// Status and text are kept apart because they can disagree: the status gives the comment's full
// length, or a negative error, while the text is what really reached the buffer.
struct Result {
  int32_t status;
  std::string text;  // the bytes copied into a 1000-byte buffer
};

// The copied length is not taken from the status but found by scanning for the first byte that
// still holds the fill value 0xEE. A test comment must therefore contain no 0xEE byte, or the text
// would appear to end there.
Result askComment(const wchar_t* name, int32_t page, int32_t kind = GIF_COMMENT_KIND) {
  FileOptions options{};
  options.pageNumber = page;
  std::vector<uint8_t> buffer(1000, 0xEE);
  CommentRequest request{name, kind, buffer.data(), uint32_t(buffer.size()), &options};
  const int32_t status = fltComment(&request);
  size_t copied = 0;
  while (copied < buffer.size() && buffer[copied] != 0xEE) ++copied;
  return {status, std::string(buffer.begin(), buffer.begin() + long(copied))};
}

GifBuilder head() { return GifBuilder().header().screen(4, 4, 0x80).colorTable(1); }
// Takes and returns the builder by reference, so calls can be nested or chained, but a temporary
// such as head() cannot be passed directly.
GifBuilder& image(GifBuilder& b) { return b.image(0, 0, 2, 2).lzwPixels(2, {0, 1, 1, 0}); }

// A page gets the latest comment read before it begins: c2 replaces c1, and c3, which follows page
// 1, is not seen when page 1 is asked for. Pages below 1 count as page 1, and pages past the end
// give the last comment met before the trailer.
TEST(Comment, WhichCommentBelongsToAPage) {
  // c1 c2 [page 1] c3 [page 2: text] c4 [page 3] : pages 1..3 get c2, c3, c4.
  GifBuilder b = head();
  b.comment("c1").comment("c2");
  // The Graphic Control Extension between c3 and the plain text must not part the comment from
  // page 2.
  image(b).comment("c3").gce(0, 0, 0);
  // The plain text counts as a page although it has no image descriptor, and the loop extension
  // after c4 must not discard that comment before page 3.
  b.plainText(0, 0, 8, 8, 8, 8, 1, 0, "text").comment("c4").loop(0);
  image(b).trailer();
  TempFile tmp(b.bytes());
  struct Case {
    int32_t page;
    const char* want;
  };
  for (const Case c : {Case{0, "c2"}, Case{1, "c2"}, Case{-4, "c2"}, Case{2, "c3"}, Case{3, "c4"},
                       Case{4, "c4"}, Case{99, "c4"}}) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    const Result r = askComment(tmp.name(), c.page);
    EXPECT_EQ(r.status, int32_t(std::string(c.want).size()));
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(Comment, ResultTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t page;
    int32_t want;
    std::string text;
  };
  // Takes the builder by value, which turns a temporary head() into an object that f can change
  // through a reference.
  auto with = [](GifBuilder b, auto f) {
    f(b);
    return b.bytes();
  };
  // In want, a positive number is the comment's length, 0 means there is no text to give, and the
  // GIF_E_ values are failures, which must leave the buffer untouched.
  const std::vector<Case> cases = {
      {"no comment", with(head(), [](GifBuilder& b) { image(b).trailer(); }), 1, 0, ""},
      {"comment only after the page",
       with(head(), [](GifBuilder& b) { image(b).comment("late").trailer(); }), 1, 0, ""},
      {"comment of no data",
       with(head(),
            [](GifBuilder& b) {
              // A comment whose first size byte is already the terminator gives 0, just like a
              // file with no comment.
              image(b.raw({0x21, 0xFE, 0})).trailer();
            }),
       1, 0, ""},
      {"one comment before page 1, page 3",
       with(head(), [](GifBuilder& b) { image(image(image(b.comment("only")))).trailer(); }), 3, 4,
       "only"},
      {"joined sub-blocks",
       with(head(), [](GifBuilder& b) { image(b.comment("abcdefg", 3)).trailer(); }), 1, 7,
       "abcdefg"},
      {"any version bytes",
       with(GifBuilder().header("XYZ").screen(1, 1),
            [](GifBuilder& b) { image(b.comment("v")).trailer(); }),
       1, 1, "v"},
      {"zero byte as the trailer",
       with(head(),
            [](GifBuilder& b) {
              // Page 5 makes the walk go past page 1 to the zero byte. It must stop there, since
              // the 0x99 behind it opens no block.
              image(b.comment("z")).raw({0, 0x99});
            }),
       5, 1, "z"},
      {"empty application block",
       with(head(),
            [](GifBuilder& b) {
              // The block ends right after its label, without the usual identifier, and the walk
              // must still find the comment that follows.
              image(b).raw({0x21, 0xFF, 0}).comment("two");
              image(b).trailer();
            }),
       2, 3, "two"},
      {"trailer right after the table", head().trailer().bytes(), 1, GIF_E_FORMAT, ""},
      {"comment then trailer, no page",
       with(head(), [](GifBuilder& b) { b.comment("x").trailer(); }), 1, GIF_E_FORMAT, ""},
      {"not GIF", Bytes{'G', 'I', 'E', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 1, GIF_E_FORMAT,
       ""},
      {"unknown introducer", with(head(), [](GifBuilder& b) { image(b.comment("u")).byte(0x80); }),
       2, GIF_E_FORMAT, ""},
      {"plain text size 13",
       with(head(),
            [](GifBuilder& b) {
              // All 13 announced bytes are present, so the failure comes from the size itself and
              // not from running out of data. The comment already gathered is not handed out.
              b.comment("p").raw({0x21, 0x01, 13}).raw(Bytes(13, 0));
            }),
       1, GIF_E_FORMAT, ""},
      {"header cut short", Bytes{'G', 'I', 'F', '8', '9'}, 1, GIF_E_READ, ""},
      {"no trailer", with(head(), [](GifBuilder& b) { image(b.comment("n")); }), 2, GIF_E_READ, ""},
      {"descriptor cut short",
       with(head(),
            [](GifBuilder& b) {
              b.comment("d").raw({0x2C, 0, 0});
            }),
       1, GIF_E_READ, ""},
      {"comment cut short",
       with(head(),
            [](GifBuilder& b) {
              // The sub-block announces 5 bytes and holds 2; the "ab" that was read must not reach
              // the buffer.
              b.raw({0x21, 0xFE, 5, 'a', 'b'});
            }),
       1, GIF_E_READ, ""},
      {"global table beyond the end", GifBuilder().header().screen(1, 1, 0x87).raw({1, 2}).bytes(),
       1, GIF_E_READ, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile tmp(c.bytes);
    const Result r = askComment(tmp.name(), c.page);
    EXPECT_EQ(statusName(r.status), statusName(c.want));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(filterLiveCount(), 0);
    EXPECT_EQ(kernOpenFileCount(), 0);
  }
}

TEST(Comment, BufferSizes) {
  std::string text;
  // Since 255 is not a multiple of 26, a sub-block lost or repeated in the middle would shift the
  // letters after it and show in the comparison.
  for (int i = 0; i < 600; ++i) text.push_back(char('a' + i % 26));
  GifBuilder b = head();
  b.comment(text);  // sub-blocks of 255, 255 and 90 bytes
  image(b).trailer();
  TempFile tmp(b.bytes());
  FileOptions options{};
  options.pageNumber = 1;
  for (uint32_t size : {0u, 1u, 100u, 600u, 1000u}) {
    SCOPED_TRACE("buffer of " + std::to_string(size));
    // One byte longer than the largest size tried, so a write past the end, such as an added zero
    // byte, is caught even at 1000.
    std::vector<uint8_t> buffer(1001, 0xEE);
    CommentRequest request{tmp.name(), GIF_COMMENT_KIND, buffer.data(), size, &options};
    // The full length is returned whatever fits: a buffer of 100 receives 100 bytes and the status
    // is still 600.
    EXPECT_EQ(fltComment(&request), 600);
    const size_t copied = std::min<size_t>(size, 600);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + long(copied)), text.substr(0, copied));
    for (size_t i = copied; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
    EXPECT_EQ(filterLiveCount(), 0);
  }
  // A null buffer asks for the length alone, even when the size beside it is not 0.
  CommentRequest lengthOnly{tmp.name(), GIF_COMMENT_KIND, nullptr, 1000, &options};
  EXPECT_EQ(fltComment(&lengthOnly), 600);
}

TEST(Comment, RequestChecks) {
  EXPECT_EQ(fltComment(nullptr), GIF_E_NULLARG);
  // Kinds other than 3 give 0 before the file is looked at.
  FaultScope faults;
  // Opening this path would give GIF_E_OPEN, so a status of 0 already shows that the kind was
  // checked first.
  const std::wstring missing = L"/nonexistent/dir/none.gif";
  for (int32_t kind : {0, 2, 4}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    EXPECT_EQ(askComment(missing.c_str(), 1, kind).status, 0);
  }
  EXPECT_EQ(kernCounters().opens, 0);
  EXPECT_EQ(askComment(missing.c_str(), 1).status, GIF_E_OPEN);
  // Records the host must give are checked rather than dereferenced.
  FileOptions options{};
  CommentRequest noOptions{missing.c_str(), GIF_COMMENT_KIND, nullptr, 0, nullptr};
  EXPECT_EQ(fltComment(&noOptions), GIF_E_NULLARG);
  // A missing name is reported as a failed open, unlike missing options, which give GIF_E_NULLARG.
  CommentRequest noName{nullptr, GIF_COMMENT_KIND, nullptr, 0, &options};
  EXPECT_EQ(fltComment(&noName), GIF_E_OPEN);
}

TEST(Comment, BlockHelpers) {
  // The out field is the byte after the call: a zero is rewritten to the trailer 0x3B, while
  // rejected values stay as they were.
  struct Intro {
    uint8_t in;
    int32_t want;
    uint8_t out;
  };
  for (const Intro c : {Intro{0x21, GIF_OK, 0x21}, Intro{0x2C, GIF_OK, 0x2C},
                        Intro{0x3B, GIF_OK, 0x3B}, Intro{0x00, GIF_OK, 0x3B},
                        Intro{0x01, GIF_E_FORMAT, 0x01}, Intro{0xFF, GIF_E_FORMAT, 0xFF}}) {
    SCOPED_TRACE("introducer " + std::to_string(c.in));
    uint8_t v = c.in;
    EXPECT_EQ(checkBlockIntroducer(&v), c.want);
    EXPECT_EQ(v, c.out);
  }
  struct Text {
    const char* name;
    Bytes bytes;
    int32_t want;
  };
  // The size byte 12, four 16-bit values with the low byte first (0x30, 0 is 0x30), then four
  // single bytes: 1 + 8 + 4 = 13 bytes.
  const Bytes header = {12, 1, 0, 2, 0, 0x30, 0, 0x10, 0, 6, 8, 3, 4};
  for (const Text& c :
       {Text{"whole", header, GIF_OK},
        Text{"size 11", Bytes{11, 1, 0, 2, 0, 0x30, 0, 0x10, 0, 6, 8, 3}, GIF_E_FORMAT},
        Text{"cut short", Bytes(header.begin(), header.begin() + 8), GIF_E_READ},
        Text{"empty", Bytes{}, GIF_E_READ}}) {
    SCOPED_TRACE(c.name);
    TempFile tmp(c.bytes);
    FileGuard file(kernOpenFile(tmp.name(), 0, 0x100));
    BlockCursor in(file.get());
    PlainTextHeader h{};
    uint8_t raw[12] = {};
    ASSERT_EQ(readPlainTextHeader(in, &h, raw), c.want);
    if (c.want != GIF_OK) continue;
    EXPECT_EQ(h.gridLeft, 1);
    EXPECT_EQ(h.gridTop, 2);
    EXPECT_EQ(h.gridWidth, 0x30);
    EXPECT_EQ(h.gridHeight, 0x10);
    EXPECT_EQ(h.cellWidth, 6);
    EXPECT_EQ(h.cellHeight, 8);
    EXPECT_EQ(h.foregroundIndex, 3);
    EXPECT_EQ(h.backgroundIndex, 4);
    // The raw copy holds the 12 bytes after the size byte, in file order.
    EXPECT_EQ(Bytes(raw, raw + 12), Bytes(header.begin() + 1, header.end()));
    EXPECT_EQ(in.position(), 13);  // the text's sub-blocks are not read
  }
}

// Every open, allocation and read cut short: the documented status,
// nothing written to the buffer on failure, the file closed, nothing left.
TEST(Comment, FaultInjection) {
  GifBuilder b = head();
  // The 300-byte comment spans three sub-blocks and is later replaced by "r", so faults can strike
  // while a comment is being gathered and while one is already held.
  b.comment(std::string(300, 'q'), 100).plainText(0, 0, 8, 8, 8, 8, 1, 0, "t");
  image(b).comment("r").trailer();
  TempFile tmp(b.bytes());
  for (bool withBuffer : {true, false}) {
    for (int kind = 0; kind < 3; ++kind) {
      // Opens and allocations are counted from 1, but a read limit of 0 is meaningful: not one
      // byte can be read. The loop has no bound of its own and ends at the break below.
      for (int64_t n = kind == 2 ? 0 : 1;; ++n) {
        SCOPED_TRACE(std::string(withBuffer ? "buffer, " : "length only, ") +
                     (kind == 0   ? "open "
                      : kind == 1 ? "allocation "
                                  : "read limit ") +
                     std::to_string(n));
        FileOptions options{};
        // The file has two pages, so asking for the third walks it to the trailer and yields "r",
        // which follows the last page.
        options.pageNumber = 3;
        std::vector<uint8_t> buffer(400, 0xEE);
        CommentRequest request{tmp.name(), GIF_COMMENT_KIND, withBuffer ? buffer.data() : nullptr,
                               400, &options};
        int32_t status;
        bool reached;
        {
          FaultScope faults;
          if (kind == 0) kernFaultOpen(n);
          if (kind == 1) kernFaultAllocation(n);
          if (kind == 2) kernFaultReadLimit(n);
          status = fltComment(&request);
          const KernCounters k = kernCounters();
          // False once the call finishes without getting as far as fault n, which means that every
          // earlier point has been tried. The counters are read before the scope ends.
          reached = kind == 0 ? k.opens >= n : kind == 1 ? k.allocations >= n : k.bytesRead >= n;
        }
        const int32_t want = kind == 0 ? GIF_E_OPEN : kind == 1 ? GIF_E_NOMEM : GIF_E_READ;
        // Success is allowed here because the last round's fault is not met, and a read limit
        // equal to the bytes needed does no harm.
        if (status < 0) {
          EXPECT_EQ(statusName(status), statusName(want));
          for (uint8_t v : buffer) ASSERT_EQ(v, 0xEE);
        } else {
          EXPECT_EQ(status, 1);
          EXPECT_EQ(buffer[0], withBuffer ? 'r' : 0xEE);
        }
        EXPECT_EQ(filterLiveCount(), 0);
        EXPECT_EQ(kernOpenFileCount(), 0);
        // A failure also ends the loop, which might otherwise not stop. It stays set, so the
        // remaining combinations run one round each.
        if (HasFailure() || !reached) break;
      }
    }
  }
}

}  // namespace
}  // namespace pellgif::test
