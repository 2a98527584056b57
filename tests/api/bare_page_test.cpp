// A new file's page saved without a Graphic Control Extension where that
// block would say nothing (SaveOptions::barePage, GIF_OPT_BARE_PAGE): the
// bytes are the plain save's without its 8-byte block exactly when the
// page's fields allow it, the page reads back the same (disposal 0), and
// an appended page always keeps its block.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "inner.h"
#include "test_util.h"

namespace {

using pellgif::test::readFileBytes;
using pellgif::test::TempFile;

pellgif::Page fixture() {
  pellgif::Page p;
  p.width = 7;
  p.height = 5;
  p.palette = {{0, 0, 0}, {255, 255, 255}, {200, 10, 10}, {10, 200, 10}};
  p.indices.resize(35);
  for (size_t i = 0; i < p.indices.size(); ++i) p.indices[i] = uint8_t(i * 7 % 4);
  return p;
}

size_t controlBlocks(const std::vector<uint8_t>& bytes) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < bytes.size(); ++i)
    n += bytes[i] == 0x21 && bytes[i + 1] == 0xF9 && bytes[i + 2] == 0x04;
  return n;
}

TEST(BarePage, OnlyAControlBlockThatSaysNothingIsLeftOut) {
  struct Case {
    const char* name;
    int delay, disposal;
    bool userInput, transparent;
    bool bare;
  };
  const Case cases[] = {
      {"nothing to say", 0, 0, false, false, true},
      {"keep", 0, 1, false, false, true},
      {"rounded to no delay", 4, 1, false, false, true},
      {"rounded to 10 ms", 5, 1, false, false, false},
      {"a delay", 10, 0, false, false, false},
      {"clear", 0, 2, false, false, false},
      {"restore", 0, 3, false, false, false},
      {"user input", 0, 0, true, false, false},
      {"transparency", 0, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellgif::Page page = fixture();
    page.delay = c.delay;
    page.disposal = c.disposal;
    page.userInput = c.userInput;
    if (c.transparent) page.transparentIndex = 3;
    TempFile holder;  // a folder of its own
    const std::filesystem::path plainPath = holder.path().parent_path() / "plain.gif";
    const std::filesystem::path barePath = holder.path().parent_path() / "bare.gif";
    pellgif::SaveOptions options;
    options.comment = "a comment";
    ASSERT_EQ(pellgif::trySavePage(plainPath, page, options), GIF_OK);
    options.barePage = true;
    ASSERT_EQ(pellgif::trySavePage(barePath, page, options), GIF_OK);
    const std::vector<uint8_t> plain = readFileBytes(plainPath);
    const std::vector<uint8_t> bare = readFileBytes(barePath);
    ASSERT_EQ(controlBlocks(plain), 1u);
    if (!c.bare) {
      EXPECT_EQ(bare, plain);
      continue;
    }
    // The plain bytes with the block cut out, nothing else.
    std::vector<uint8_t> cut = plain;
    const uint8_t block[] = {0x21, 0xF9, 0x04};
    const auto at = std::search(cut.begin(), cut.end(), std::begin(block), std::end(block));
    ASSERT_TRUE(cut.end() - at >= 8);
    cut.erase(at, at + 8);
    EXPECT_EQ(bare, cut);
    pellgif::Page back;
    ASSERT_EQ(pellgif::tryReadPage(barePath, 1, back), GIF_OK);
    EXPECT_EQ(back.indices, page.indices);
    EXPECT_EQ(back.delay, 0);
    EXPECT_EQ(back.disposal, 0);
    EXPECT_FALSE(back.transparentIndex);
  }
}

TEST(BarePage, AnAppendedPageKeepsItsBlock) {
  TempFile holder;  // a folder of its own
  const std::filesystem::path path = holder.path().parent_path() / "append.gif";
  pellgif::SaveOptions options;
  options.barePage = true;
  ASSERT_EQ(pellgif::trySavePage(path, fixture(), options), GIF_OK);
  EXPECT_EQ(controlBlocks(readFileBytes(path)), 0u);
  options.append = true;
  ASSERT_EQ(pellgif::trySavePage(path, fixture(), options), GIF_OK);
  EXPECT_EQ(controlBlocks(readFileBytes(path)), 1u);
  for (int n : {1, 2}) {
    pellgif::Page back;
    ASSERT_EQ(pellgif::tryReadPage(path, n, back), GIF_OK);
    EXPECT_EQ(back.indices, fixture().indices);
  }
}

}  // namespace
