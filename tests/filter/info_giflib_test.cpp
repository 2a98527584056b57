// The stream walker against giflib (DGifSlurp) on every corpus file: the
// logical screen, the global palette, the loop count and each image's
// width, height and interlace flag must agree. Pages are walked one after
// the other through one FileContext (navigation from the cached state,
// with a page count on the first call) and again each with a fresh walk.
// Files that giflib rejects must fail here too, unless the two rightly
// differ; every such case names its reason. The test ends with one
// compact list of disagreements.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gif.h"
#include "state.h"
#include "test_util.h"
#include "walker.h"

namespace pellgif::test {
namespace {

struct Page {
  int32_t width = 0;
  int32_t height = 0;
  bool interlaced = false;
  bool text = false;
  bool operator==(const Page&) const = default;
};

struct Rgb {
  uint8_t red, green, blue;
};

// What giflib's slurp found.
struct Peer {
  bool opened = false;
  bool slurped = false;
  int error = 0;
  int32_t screenWidth = 0, screenHeight = 0;
  std::optional<std::vector<Rgb>> palette;
  std::optional<int32_t> loopCount;  // the last looping block of the file
  std::vector<Page> images;          // every image whose descriptor was read
  bool appSizeAbove11 = false;       // an Application block of more than 11 bytes
  bool loopSubBlockNot3 = false;     // a looping block whose sub-block is not 3 bytes
  bool textSizeNot12 = false;        // a Plain Text block whose header is not 12 bytes
  bool textPage = false;             // a Plain Text Extension (a page here, none there)
  bool zeroSizedImage = false;       // giflib refuses images of width or height 0
};

void scanExtensions(Peer& peer, const ExtensionBlock* blocks, int count) {
  for (int i = 0; i < count; ++i) {
    const ExtensionBlock& e = blocks[i];
    if (e.Function == APPLICATION_EXT_FUNC_CODE) {
      if (e.ByteCount > 11) peer.appSizeAbove11 = true;
      if (e.ByteCount == 11 && std::memcmp(e.Bytes, "NETSCAPE2.0", 11) == 0) {
        const ExtensionBlock* next = i + 1 < count ? &blocks[i + 1] : nullptr;
        if (!next || next->Function != CONTINUE_EXT_FUNC_CODE || next->ByteCount != 3) {
          peer.loopSubBlockNot3 = true;
        } else {
          peer.loopCount = next->Bytes[1] | (next->Bytes[2] << 8);
        }
      }
    } else if (e.Function == PLAINTEXT_EXT_FUNC_CODE) {
      peer.textPage = true;
      if (e.ByteCount != 12) peer.textSizeNot12 = true;
    }
  }
}

Peer slurp(const std::filesystem::path& path) {
  Peer peer;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) {
    peer.error = error;
    return peer;
  }
  peer.opened = true;
  peer.slurped = DGifSlurp(gif) == GIF_OK;
  peer.error = gif->Error;
  peer.screenWidth = gif->SWidth;
  peer.screenHeight = gif->SHeight;
  if (gif->SColorMap) {
    std::vector<Rgb> colors;
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      colors.push_back({c.Red, c.Green, c.Blue});
    }
    peer.palette = colors;
  }
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& s = gif->SavedImages[i];
    peer.images.push_back({s.ImageDesc.Width, s.ImageDesc.Height, s.ImageDesc.Interlace, false});
    if (s.ImageDesc.Width <= 0 || s.ImageDesc.Height <= 0) peer.zeroSizedImage = true;
    scanExtensions(peer, s.ExtensionBlocks, s.ExtensionBlockCount);
  }
  scanExtensions(peer, gif->ExtensionBlocks, gif->ExtensionBlockCount);
  DGifCloseFile(gif, &error);
  return peer;
}

// What the walker found.
struct Ours {
  int32_t status = 0;  // of the first call, with its page count
  int32_t total = 0;
  FileInfoRecord first{};
  std::vector<Page> pages;
  std::vector<std::string> problems;
};

struct Host {
  explicit Host(int32_t h) : handle(h) { context.lastInfo = &record; }
  ~Host() { fltFreeData(context.filterData, 0); }
  int32_t describe(int32_t page) {
    context.pageNumber = page;
    options.pageNumber = page;
    InfoRequest request{handle, &record, &context, &options};
    return fltInfo(&request);
  }
  const GifFileState* state() const { return walkStateOf(&context); }
  int32_t handle;
  FileContext context{};
  FileOptions options{};
  FileInfoRecord record{};
};

Page pageOf(const FileInfoRecord& r, const GifFileState* s) {
  return {r.width, r.height, (r.flags & GIF_INFO_INTERLACED) != 0, s && s->isTextPage != 0};
}

Ours walk(int32_t handle) {
  Ours ours;
  Host host(handle);
  host.context.flags = GIF_CONTEXT_COUNT_PAGES;
  ours.status = host.describe(1);
  if (ours.status != GIF_OK) return ours;
  ours.total = host.record.totalPages;
  ours.first = host.record;
  host.context.flags = 0;
  for (int32_t p = 1; p <= ours.total; ++p) {
    const int32_t status = p == 1 ? GIF_OK : host.describe(p);
    if (status != GIF_OK || host.record.pageNumber != p) {
      ours.problems.push_back("navigation to page " + std::to_string(p) + ": " +
                              statusName(status) + ", described " +
                              std::to_string(host.record.pageNumber));
      break;
    }
    ours.pages.push_back(pageOf(host.record, host.state()));
  }
  // Each page again with a walk of its own from the header.
  for (int32_t p = 1; p <= int32_t(ours.pages.size()); ++p) {
    Host fresh(handle);
    if (fresh.describe(p) != GIF_OK ||
        !(pageOf(fresh.record, fresh.state()) == ours.pages[size_t(p - 1)])) {
      ours.problems.push_back("page " + std::to_string(p) +
                              " differs between navigation and a fresh walk");
      break;
    }
  }
  return ours;
}

TEST(InfoGiflib, CorpusAgrees) {
  const auto files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus folder";
  std::vector<std::string> disagreements;
  std::map<std::string, int> explained;
  const int32_t openBefore = kernOpenFileCount();
  for (const auto& path : files) {
    const std::string name = std::filesystem::relative(path, corpusDir()).string();
    SCOPED_TRACE(name);
    auto disagree = [&](const std::string& what) { disagreements.push_back(name + ": " + what); };
    const Peer peer = slurp(path);
    const int32_t handle = kernOpenFile(widen(path.string()).c_str(), 0, 0x100);
    ASSERT_NE(handle, -1);
    const Ours ours = walk(handle);
    for (const auto& p : ours.problems) disagree(p);

    // Under the tolerant option only a stream without a valid header fails.
    {
      Host tolerant(handle);
      tolerant.options.flags = GIF_OPT_TOLERANT;
      tolerant.context.flags = GIF_CONTEXT_COUNT_PAGES;
      const int32_t status = tolerant.describe(32767);
      if (status != GIF_OK && peer.opened) disagree("tolerant walk " + statusName(status));
      if (status == GIF_OK && ours.status != GIF_OK && tolerant.state())
        disagree("a tolerated failure left a state");
    }
    kernCloseFile(handle);
    if (filterLiveCount() != 0) disagree("blocks left allocated");
    if (kernOpenFileCount() != openBefore) disagree("a file left open");

    // A rightful difference is counted by its reason, and named in the
    // trace of every check that still follows for the file.
    std::optional<::testing::ScopedTrace> why;
    auto explain = [&](const std::string& reason) {
      ++explained[reason];
      why.emplace(__FILE__, __LINE__, "rightful difference: " + reason);
    };
    if (!peer.slurped) {
      if (ours.status != GIF_OK) continue;  // both reject it
      // The walker skips image data unread, so whatever giflib finds wrong
      // inside it does not concern the walk: a defective code stream, too
      // few pixels, or a bad minimum code size that sends giflib's decoder
      // reading past the data (the walk itself got through the whole
      // structure, so the file's blocks are complete).
      if (peer.error == D_GIF_ERR_IMAGE_DEFECT || peer.error == D_GIF_ERR_DATA_TOO_BIG ||
          peer.error == D_GIF_ERR_EOF_TOO_SOON || peer.error == D_GIF_ERR_READ_FAILED)
        explain("giflib rejects image data, which the walker skips");
      else if (peer.error == D_GIF_ERR_NOT_ENOUGH_MEM)
        explain("giflib cannot allocate the raster; the walker allocates none");
      else if (peer.zeroSizedImage)
        explain("giflib refuses an image of width or height 0");
      else if (peer.error == D_GIF_ERR_WRONG_RECORD)
        explain(
            "giflib refuses a zero byte where a block begins; the walker takes it as the trailer");
      else
        disagree("giflib rejects it (error " + std::to_string(peer.error) + "), the walker reads " +
                 std::to_string(ours.total) + " pages");
      continue;
    }
    if (ours.status != GIF_OK) {
      if (peer.appSizeAbove11)
        explain("an Application block above 11 bytes, which the walker refuses");
      else if (peer.loopSubBlockNot3)
        explain("a looping sub-block of other than 3 bytes, which the walker refuses");
      else if (peer.textSizeNot12)
        explain("a Plain Text header of other than 12 bytes, which the walker refuses");
      else if (peer.images.empty() && !peer.textPage)
        explain("no page at all: giflib accepts an empty stream");
      else
        disagree("giflib reads it, the walker gives " + statusName(ours.status));
      continue;
    }

    // Both read it: the descriptions must agree.
    const FileInfoRecord& r = ours.first;
    if (r.screenWidth != peer.screenWidth || r.screenHeight != peer.screenHeight)
      disagree("screen " + std::to_string(r.screenWidth) + "x" + std::to_string(r.screenHeight) +
               ", giflib " + std::to_string(peer.screenWidth) + "x" +
               std::to_string(peer.screenHeight));
    const bool hasPalette = (r.flags & GIF_INFO_GLOBAL_PALETTE) == GIF_INFO_GLOBAL_PALETTE;
    if (hasPalette != peer.palette.has_value()) {
      disagree(std::string("global palette ") + (hasPalette ? "present" : "absent") +
               ", giflib disagrees");
    } else if (hasPalette) {
      for (size_t i = 0; i < 256; ++i) {
        const PaletteEntry& e = r.palette[i];
        const Rgb want = i < peer.palette->size() ? (*peer.palette)[i] : Rgb{0, 0, 0};
        if (e.red != want.red || e.green != want.green || e.blue != want.blue || e.reserved) {
          disagree("global palette entry " + std::to_string(i));
          break;
        }
      }
    }
    // A walk to the trailer has read every looping block; the last one counts.
    {
      const int32_t h = kernOpenFile(widen(path.string()).c_str(), 0, 0x100);
      FileOptions options{};
      options.pageNumber = 32767;
      FileInfoRecord last{};
      InfoRequest request{h, &last, nullptr, &options};
      const int32_t status = fltInfo(&request);
      kernCloseFile(h);
      const bool loop = status == GIF_OK && (last.flags & GIF_INFO_LOOP);
      if (loop != peer.loopCount.has_value() || (loop && last.loopCount != *peer.loopCount))
        disagree("loop count " + (loop ? std::to_string(last.loopCount) : "none") + ", giflib " +
                 (peer.loopCount ? std::to_string(*peer.loopCount) : "none"));
    }
    // A Plain Text Extension is a page here and no image for giflib: the
    // text pages are left out when the images are matched.
    std::vector<Page> images;
    for (const Page& p : ours.pages)
      if (!p.text) images.push_back(p);
    if (images.size() != ours.pages.size())
      explain("Plain Text pages are pages here, not for giflib");
    EXPECT_EQ(int32_t(ours.pages.size()), ours.total);
    if (images.size() != peer.images.size()) {
      disagree(std::to_string(images.size()) + " images, giflib " +
               std::to_string(peer.images.size()));
      continue;
    }
    for (size_t i = 0; i < images.size(); ++i) {
      if (!(images[i] == peer.images[i])) {
        std::ostringstream s;
        s << "image " << i + 1 << ": " << images[i].width << "x" << images[i].height
          << (images[i].interlaced ? " interlaced" : "") << ", giflib " << peer.images[i].width
          << "x" << peer.images[i].height << (peer.images[i].interlaced ? " interlaced" : "");
        disagree(s.str());
        break;
      }
    }
  }
  std::cout << files.size() << " corpus files; rightful differences:\n";
  for (const auto& [reason, count] : explained)
    std::cout << "  " << count << "  " << reason << "\n";
  std::ostringstream list;
  for (const auto& d : disagreements) list << "\n  " << d;
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " disagreements:" << list.str();
}

}  // namespace
}  // namespace pellgif::test
