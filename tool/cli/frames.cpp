#include "cli/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/budget.h"
#include "cli/input.h"
#include "cli/layout.h"
#include "cli/messages.h"
#include "cli/output.h"
#include "files/safe_file.h"
#include "image/png_io.h"

namespace pellgif_tool {

const std::vector<OptionSpec> kPageOptionSpecs = {
    {"--delay", true}, {"--interlace", false}, {"--comment", true}, {"--disposal", true}};

bool parseDelay(const std::string& text, const std::string& what, int& out) {
  long value = 0;
  if (!parseNumber(text, 0, 655350, value, what)) return false;
  out = pellgif::roundDelay(value);  // the library's rounding, as every writer's
  if (out != value)
    std::fprintf(stderr,
                 "pellgif: note: %s: %ld ms is stored as %d ms (delays go in 10 ms steps)\n",
                 what.c_str(), value, out);
  return true;
}

bool parsePageOptions(const Arguments& a, PageOptions& out) {
  long value = 0;
  if (a.has("--delay")) {
    if (!parseDelay(a.get("--delay"), "--delay", out.delay)) return false;
    out.delaySet = true;
  }
  if (a.has("--disposal")) {
    if (!parseNumber(a.get("--disposal"), 0, 7, value, "--disposal")) return false;
    out.disposal = int(value);
    out.disposalSet = true;
  }
  out.interlace = a.has("--interlace");
  if (a.has("--comment")) out.comment = a.get("--comment");
  return true;
}

bool parseThreads(const Arguments& a, int& threads) {
  threads = usableCores();
  if (!a.has("--threads")) return true;
  long value = 0;
  if (!parseNumber(a.get("--threads"), 1, 1024, value, "--threads")) return false;
  threads = int(value);
  return true;
}

bool readFrame(const std::string& name, pellgif::RgbaImage& frame, uint64_t maxPixels) {
  std::string path;
  if (!openInput(name, path)) return false;
  std::string error;
  if (!readPng(path, frame, error, maxPixels)) {
    fail("cannot read " + name + " as PNG: " + error);
    return false;
  }
  return true;
}

bool looksLikeGif(const std::string& path) {
  char magic[3] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(magic, 3) && std::memcmp(magic, "GIF", 3) == 0;
}

namespace {

bool anyTransparent(const pellgif::RgbaImage& image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] == 0) return true;
  return false;
}

// "NAME: what went wrong", with the budget's own message for a page or
// screen over it.
void failReading(const std::string& name, const std::string& where, int32_t status,
                 const pellgif::FileInfo& d, uint64_t maxPixels) {
  if (status == pellgif::kErrorTooLarge) {
    checkBudget(name + ": the logical screen", uint32_t(d.screenWidth), uint32_t(d.screenHeight),
                maxPixels);
    for (const pellgif::PageInfo& p : d.pages)
      if (!checkBudget(name + ": page " + std::to_string(p.page), uint32_t(p.width),
                       uint32_t(p.height), maxPixels))
        return;
    return;
  }
  // create and add take no damaged frame: they have no --tolerant.
  fail(name + where + ": " + (where.empty() ? readFailure(d, status) : describeStatus(status)));
}

bool readGifPages(const std::string& name, const std::string& path, uint64_t maxPixels,
                  std::vector<NewPage>& out) {
  pellgif::PageReader reader;
  int32_t status = reader.tryOpen(path, {false, maxPixels});
  for (int page = 1; status == GIF_OK && page <= reader.pageCount(); ++page) {
    const pellgif::PageInfo& info = reader.file().pages[size_t(page - 1)];
    NewPage p;
    p.source = name;
    p.stored = true;
    p.asStored = true;
    p.fromGif = true;
    status = reader.tryRead(page, p.image);
    if (status != GIF_OK) {
      failReading(name, ": page " + std::to_string(page), status, reader.file(), maxPixels);
      return false;
    }
    // The page's own depth keeps its colour table whole; only indices
    // beyond the table could ask for more.
    p.depth = std::max(info.bitsPerPixel, pellgif::depthFor(p.image));
    p.interlaced = info.interlaced;
    p.extent = {std::max(reader.file().screenWidth, p.image.left + p.image.width),
                std::max(reader.file().screenHeight, p.image.top + p.image.height)};
    out.push_back(std::move(p));
  }
  if (status != GIF_OK) {
    failReading(name, "", status, reader.file(), maxPixels);
    return false;
  }
  return true;
}

bool readCoalescedPages(const std::string& name, const std::string& path, uint64_t maxPixels,
                        std::vector<NewPage>& out, DamageLog* damage) {
  pellgif::FrameReader frames;
  int32_t status = frames.tryOpen(path, {false, maxPixels, damage != nullptr});
  const size_t first = out.size();
  bool transparent = false;
  for (int frame = 1; status == GIF_OK && frame <= frames.frameCount(); ++frame) {
    NewPage p;
    p.source = name;
    p.fromGif = true;
    pellgif::Page page;
    status = frames.tryNext(p.pixels, &page, false);  // its fields only
    if (damage && isDamageStatus(status)) {
      damage->note(frame, status, frames.stopPosition());
      // The frames after a damaged page are drawn over it.
      if (damage->policy() != Damaged::WhatItHas) break;
      status = frames.tryRedrawTolerant(p.pixels, &page, false);
    }
    if (status != GIF_OK) {
      failReading(name, ": frame " + std::to_string(frame), status, frames.file(), maxPixels);
      return false;
    }
    p.image.delay = page.delay;
    p.image.userInput = page.userInput;
    p.extent = {p.pixels.width, p.pixels.height};
    transparent = transparent || anyTransparent(p.pixels);
    out.push_back(std::move(p));
  }
  if (status != GIF_OK && !(damage && isDamageStatus(status) && damage->any())) {
    failReading(name, "", status, frames.file(), maxPixels);
    return false;
  }
  if (damage) damage->note(frames.file());
  // Each frame is the whole screen. Where a frame has transparent
  // pixels, the frame before it must be cleared away first (2); frames
  // that cover every pixel can simply stand over each other (1).
  for (size_t i = first; i < out.size(); ++i) out[i].image.disposal = transparent ? 2 : 1;
  return true;
}

// "2, 4-7 and 9": page numbers in increasing order, runs joined.
std::string pageList(const std::vector<int>& pages) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < pages.size();) {
    size_t end = i;
    while (end + 1 < pages.size() && pages[end + 1] == pages[end] + 1) ++end;
    runs.push_back(std::to_string(pages[i]) +
                   (end > i ? "-" + std::to_string(pages[end]) : std::string()));
    i = end + 1;
  }
  std::string text;
  for (size_t i = 0; i < runs.size(); ++i)
    text += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
  return text;
}

}  // namespace

bool readFramePages(const std::string& name, bool coalesce, std::vector<NewPage>& out,
                    uint64_t maxPixels, DamageLog* damage) {
  std::string path;
  if (!openInput(name, path)) return false;
  try {
    if (looksLikeGif(path))
      return coalesce ? readCoalescedPages(name, path, maxPixels, out, damage)
                      : readGifPages(name, path, maxPixels, out);
    NewPage p;
    p.source = name;
    if (!readFrame(path, p.pixels, maxPixels)) return false;
    p.extent = {p.pixels.width, p.pixels.height};
    out.push_back(std::move(p));
  } catch (const std::bad_alloc&) {
    fail("not enough memory to read " + path);
    return false;
  }
  return true;
}

void noteQuantised(const std::vector<int>& quantised, int mostColours, bool shared) {
  const bool one = quantised.size() == 1;
  if (!quantised.empty() && shared)
    std::fprintf(stderr,
                 "pellgif: note: frame%s %s share%s one palette and show%s %d colours together; "
                 "quantised to 256\n",
                 one ? "" : "s", pageList(quantised).c_str(), one ? "s" : "", one ? "s" : "",
                 mostColours);
  else if (!quantised.empty())
    std::fprintf(
        stderr, "pellgif: note: frame%s %s show%s more than 256 colours (%s%d); quantised to 256\n",
        one ? "" : "s", pageList(quantised).c_str(), one ? "s" : "", one ? "" : "up to ",
        mostColours);
}

bool indexPages(std::vector<NewPage>& pages, const PageOptions& options, bool shared, int threads) {
  std::vector<const pellgif::RgbaImage*> frames;
  std::vector<IndexedFrame> indexed;
  std::string error;
  try {
    if (shared) {
      // One palette for every page: the GIF pages give up their own.
      for (NewPage& p : pages)
        if (p.stored) {
          p.pixels = pellgif::toRgba(p.image);
          p.stored = p.asStored = false;
        }
    }
    for (const NewPage& p : pages)
      if (!p.stored) frames.push_back(&p.pixels);
    bool ok = true;
    if (shared && !frames.empty()) {
      std::vector<pellgif::RgbaImage> all;
      all.reserve(frames.size());
      for (NewPage& p : pages)
        if (!p.stored) all.push_back(std::move(p.pixels));
      ok = indexFrames(all, 256, true, indexed, error);
    } else if (!frames.empty()) {
      Progress progress("indexing frame", int(frames.size()));
      ok = indexFramesInPool(frames, 256, threads, indexed, error,
                             [&](int finished) { progress.step(finished); });
    }
    if (!ok) {
      fail(error);
      return false;
    }
  } catch (const std::bad_alloc&) {
    fail("not enough memory to index the frames");
    return false;
  }
  // Every frame that lost colours is named, by its place among the frames
  // (the pages of create and unoptimize, the frames add adds).
  std::vector<int> quantised;
  int mostColours = 0;
  for (size_t i = 0, next = 0; i < pages.size(); ++i) {
    if (pages[i].stored) continue;
    const IndexedFrame& frame = indexed[next++];
    if (frame.exact) continue;
    quantised.push_back(int(i + 1));
    mostColours = std::max(mostColours, frame.sourceColors);
  }
  noteQuantised(quantised, mostColours, shared);
  size_t next = 0;
  for (NewPage& p : pages) {
    if (!p.stored) {
      const IndexedFrame& frame = indexed[next++];
      pellgif::Page image = toPage(frame, options);
      image.left = p.image.left;
      image.top = p.image.top;
      image.userInput = p.image.userInput;
      if (p.fromGif) {
        image.delay = p.image.delay;
        image.disposal = p.image.disposal;
      }
      p.image = std::move(image);
      p.depth = pellgif::bitsForCount(colorsOf(frame));
      p.pixels = pellgif::RgbaImage{};
      p.stored = true;
    }
    if (p.fromGif && options.delaySet) p.image.delay = options.delay;
    if (p.fromGif && options.disposalSet) p.image.disposal = options.disposal;
  }
  return true;
}

namespace {

bool writePages(const std::string& file, const std::string& output,
                const std::vector<NewPage>& pages, const NewFileOptions& options,
                std::string& error) {
  // A shared global table needs one depth for all pages, and the screen
  // descriptor then states the depth of every indexed page.
  int indexedDepth = 1, screenWidth = 1, screenHeight = 1;
  for (const NewPage& p : pages) {
    if (!p.asStored) indexedDepth = std::max(indexedDepth, p.depth);
    screenWidth = std::max(screenWidth, p.extent.width);
    screenHeight = std::max(screenHeight, p.extent.height);
  }
  Progress progress("writing page", int(pages.size()));
  pellgif::Writer writer;
  int32_t status = writer.tryOpen(file);
  for (size_t i = 0; status == GIF_OK && i < pages.size(); ++i) {
    const NewPage& p = pages[i];
    pellgif::SaveOptions save;
    save.bitsPerPixel = p.asStored ? p.depth : indexedDepth;
    save.append = i > 0;
    save.interlace = options.interlace || p.interlaced;
    save.screenWidth = screenWidth;
    save.screenHeight = screenHeight;
    save.comment = p.comment;
    if (i == 0) {
      save.loop = options.loop;
      save.globalPalette = options.globalPalette;
    }
    status = writer.tryAppend(p.image, save);
    if (status != GIF_OK) {
      error = "cannot write " + output + " (page " + std::to_string(i + 1) +
              "): " + describeStatus(status);
      return false;
    }
    progress.step(int(i + 1));
  }
  writer.close();
  if (options.closingComment && !setClosingComment(file, options.closingComment, error))
    return false;
  pellgif::FileInfo check;
  pellgif::DescribeOptions describeOptions;
  describeOptions.withComments = false;
  describeOptions.withLoadFields = false;
  status = pellgif::tryDescribe(file, check, describeOptions);
  if (status != GIF_OK || check.pageCount() != int(pages.size())) {
    error = "the written file does not read back as " + std::to_string(pages.size()) + " pages; " +
            output + " was not written";
    return false;
  }
  return true;
}

}  // namespace

bool writeNewGif(const std::string& output, const std::vector<NewPage>& pages,
                 const NewFileOptions& options) {
  auto work = [&](const std::string& temporary, std::string& workError) {
    return writePages(temporary, output, pages, options, workError);
  };
  if (output == kStandardOutput) return writeOutput(output, work);
  std::string error;
  bool ok = replaceSafely(output, false, work, error);
  if (!ok) fail(error);
  return ok;
}

pellgif::Page toPage(const IndexedFrame& frame, const PageOptions& options) {
  pellgif::Page image;
  image.width = frame.width;
  image.height = frame.height;
  image.indices = frame.indices;
  image.palette = frame.palette;
  image.delay = options.delay;
  image.disposal = options.disposal;
  image.transparentIndex = frame.transparentIndex;
  return image;
}

int colorsOf(const IndexedFrame& frame) { return std::max(int(frame.palette.size()), 1); }

pellgif::Page quantizePage(const pellgif::RgbaImage& pixels, int maxColors) {
  std::vector<IndexedFrame> indexed;
  std::string error;
  if (!canQuantize() || !indexFramesInPool({&pixels}, maxColors, 1, indexed, error) ||
      indexed.size() != 1)
    return pellgif::indexRgba(pixels, maxColors);
  IndexedFrame& frame = indexed[0];
  pellgif::Page page;
  page.width = frame.width;
  page.height = frame.height;
  page.indices = std::move(frame.indices);
  page.palette = std::move(frame.palette);
  page.transparentIndex = frame.transparentIndex;
  return page;
}

}  // namespace pellgif_tool
