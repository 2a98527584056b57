// Every page's comment read once for a file (tryPageComments,
// tryCommentsAt, and describe() on them): the comments tryComment gives
// page by page, for built files and for every corpus file; reads that do
// not grow with the square of the page count; a damaged file covered up
// to its damage.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gif.h"
#include "gif_builder.h"
#include "pellgif/pellgif.hpp"
#include "test_util.h"

namespace pellgif::test {
namespace {

GifBuilder& page(GifBuilder& b) { return b.gce(0, 1, 0).image(0, 0, 1, 1).lzwPixels(2, {1}); }

// The comment of each page, as tryComment gives it, for the pages it can
// read; stops at the first failure.
std::vector<std::optional<std::string>> commentsByPage(const std::filesystem::path& path,
                                                       int pages) {
  std::vector<std::optional<std::string>> out;
  for (int p = 1; p <= pages; ++p) {
    std::optional<std::string> comment;
    if (pellgif::tryComment(path, p, comment) != GIF_OK) break;
    out.push_back(comment);
  }
  return out;
}

std::vector<std::optional<std::string>> asList(const pellgif::PageComments& comments) {
  std::vector<std::optional<std::string>> out;
  for (int p = 1; p <= comments.pageCount(); ++p) {
    const std::string* text = comments.of(p);
    out.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
  }
  return out;
}

TEST(PageComments, TheCommentsOfTheLookupByPage) {
  auto build = [](auto&& f) {
    GifBuilder b;
    b.header().screen(1, 1, 0x80).colorTable(1);
    f(b);
    return b.trailer().bytes();
  };
  const struct {
    const char* what;
    Bytes bytes;
    int pages;
    size_t texts;  // distinct comments read
  } cases[] = {
      {"no comment", build([](GifBuilder& b) { page(page(b)); }), 2, 0},
      {"one before the first page, shared by all",
       build([](GifBuilder& b) { page(page(page(b.comment("all")))); }), 3, 1},
      {"one of each page, the first superseded", build([](GifBuilder& b) {
         b.comment("gone").comment("one");
         page(b).comment("two");
         page(b).comment(std::string(700, 'x'));
         page(b);
       }),
       3, 3},
      {"an empty comment between two", build([](GifBuilder& b) {
         page(b.comment("a")).raw({0x21, 0xFE, 0x00});
         page(b).comment("c");
         page(b);
       }),
       3, 2},
      {"text pages, and a comment after the last page", build([](GifBuilder& b) {
         b.comment("before text").plainText(0, 0, 8, 8, 8, 8, 1, 0, "T").comment("after text");
         page(b).comment("closing");
       }),
       2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes);
    pellgif::PageComments comments;
    ASSERT_EQ(statusName(pellgif::tryPageComments(file.path(), comments)), statusName(GIF_OK));
    EXPECT_EQ(comments.pageCount(), c.pages);
    EXPECT_EQ(comments.texts.size(), c.texts);
    EXPECT_EQ(asList(comments), commentsByPage(file.path(), c.pages));
    EXPECT_EQ(comments.of(0), nullptr);
    EXPECT_EQ(comments.of(c.pages + 1), nullptr);
    // describe() reads them from the positions of its own walk.
    pellgif::FileInfo d;
    ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
    ASSERT_EQ(d.pageCount(), c.pages);
    for (int p = 1; p <= c.pages; ++p)
      EXPECT_EQ(d.pages[size_t(p - 1)].comment, asList(comments)[size_t(p - 1)]) << "page " << p;
  }
}

// A file of many pages, each with its comment: one open and about one
// pass over the file for all of them, where a lookup per page reads the
// file from its start each time.
TEST(PageComments, ManyPagesReadInAboutOnePass) {
  constexpr int kPages = 2000;
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1);
  for (int p = 1; p <= kPages; ++p) page(b.comment("page " + std::to_string(p)));
  TempFile file(b.trailer().bytes());
  const int64_t size = int64_t(b.size());
  {
    FaultScope counting;
    pellgif::PageComments comments;
    ASSERT_EQ(pellgif::tryPageComments(file.path(), comments), GIF_OK);
    const KernCounters k = kernCounters();
    ASSERT_EQ(comments.pageCount(), kPages);
    EXPECT_EQ(*comments.of(1), "page 1");
    EXPECT_EQ(*comments.of(kPages), "page " + std::to_string(kPages));
    EXPECT_LE(k.opens, 3);
    EXPECT_LT(k.bytesRead, 4 * size);
  }
  {
    FaultScope counting;
    pellgif::FileInfo d;
    ASSERT_EQ(pellgif::tryDescribe(file.path(), d), GIF_OK);
    const KernCounters k = kernCounters();
    ASSERT_EQ(d.pageCount(), kPages);
    EXPECT_EQ(d.pages[999].comment, "page 1000");
    EXPECT_LE(k.opens, 5);
    EXPECT_LT(k.bytesRead, 6 * size);
  }
}

TEST(PageComments, ADamagedFileIsCoveredUpToItsDamageWhenTolerant) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).colorTable(1);
  page(b.comment("one"));
  page(b.comment("two"));
  b.comment("three").byte(0x99);  // no block begins with 0x99
  TempFile file(b.bytes());
  pellgif::PageComments comments;
  EXPECT_EQ(statusName(pellgif::tryPageComments(file.path(), comments)), statusName(GIF_E_FORMAT));
  ASSERT_EQ(pellgif::tryPageComments(file.path(), comments, true), GIF_OK);
  EXPECT_EQ(asList(comments), commentsByPage(file.path(), 2));
  // Positions that are no comment's fail, and cover the pages before.
  const int32_t positions[] = {0, 13 + 6 + 2, 3};
  EXPECT_EQ(statusName(pellgif::tryCommentsAt(file.path(), positions, comments)),
            statusName(GIF_E_FORMAT));
  EXPECT_EQ(asList(comments), (std::vector<std::optional<std::string>>{std::nullopt, "one"}));
}

// Every page of every corpus file: the comments of the lookup by page.
TEST(PageComments, CorpusFilesAgreeWithTheLookupByPage) {
  const std::vector<std::filesystem::path> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "the corpus is absent";
  for (const std::filesystem::path& path : files) {
    SCOPED_TRACE(path.string());
    pellgif::PageComments comments;
    if (pellgif::tryPageComments(path, comments, true) != GIF_OK) continue;
    const auto byPage = commentsByPage(path, comments.pageCount());
    const auto all = asList(comments);
    EXPECT_EQ(std::vector(all.begin(), all.begin() + long(byPage.size())), byPage);
    ASSERT_FALSE(HasFailure());
  }
}

}  // namespace
}  // namespace pellgif::test
