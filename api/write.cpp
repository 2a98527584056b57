// Writing: the three save callbacks that hand an indexed page to fltSave
// at the depth it asks for, the save of one page, and the writer that
// appends page after page with what the filter learned of the file kept
// from one page to the next.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "inner.h"

namespace pellgif {
namespace {

// ---- save callbacks ------------------------------------------------

// What savePage hands its callbacks through convertParam1.
struct SaveJob {
  const Page* image = nullptr;
  int bitsPerPixel = 8;
  bool remapped = false;
  bool indexRows = false;   // rows go to the filter one index per byte (GIF_OPT_INDEX_ROWS)
  uint8_t remap[256] = {};  // source index -> index below 2^depth
  BitmapRecord converted{};
  PaletteInfo palette{};
  std::vector<uint8_t> scratch;  // one remapped row
};

int32_t saveBegin(BitmapRecord* bitmap, BitmapRecord** converted, int32_t bitsPerPixel, uint32_t*,
                  int32_t, int32_t, uintptr_t convertParam1, uintptr_t, PaletteInfo** paletteInfo) {
  auto& job = *reinterpret_cast<SaveJob*>(convertParam1);
  if (!bitmap || !converted || !paletteInfo || bitsPerPixel != job.bitsPerPixel) return 0;
  const Page& image = *job.image;
  BitmapRecord& out = job.converted;
  out = BitmapRecord{};
  out.width = bitmap->width;
  out.height = bitmap->height;
  out.bitsPerPixel = bitsPerPixel;
  out.bytesPerLine = (packedRowBytes(out.width, bitsPerPixel) + 3) & ~3;
  out.rowOrder = KERN_ROWS_TOP_DOWN;
  out.left = image.left;
  out.top = image.top;
  // The file holds hundredths of a second in 16 bits: the delay goes to
  // the nearest step (a negative one is none).
  int delay = 0;
  tryRoundDelay(std::max(image.delay, 0), delay);
  out.delay = delay;
  out.disposal = image.disposal & 7;
  if (image.userInput) out.flags |= KERN_BITMAP_USER_INPUT;
  if (image.transparentIndex) {
    out.flags |= KERN_BITMAP_TRANSPARENT;
    int index = *image.transparentIndex & 0xFF;
    out.transparentColor = KERN_COLOR_INDEX(job.remap[index]);
  }
  // The page's palette holds exactly 2^depth entries, so that a page whose
  // colours equal a file's global table shares it.
  job.palette = PaletteInfo{};
  const int colors = std::min(int(image.palette.size()), 1 << bitsPerPixel);
  for (int i = 0; i < colors; ++i) {
    const Rgb& c = image.palette[size_t(i)];
    job.palette.palette[i] = PaletteEntry{c.blue, c.green, c.red, 0};
  }
  job.palette.colorCount = 1 << bitsPerPixel;
  *converted = &out;
  *paletteInfo = &job.palette;
  return 1;
}

int32_t saveGetRow(BitmapRecord* bitmap, BitmapRecord* converted, uint8_t* row, int32_t rowIndex,
                   int32_t, uint32_t, uintptr_t convertParam1, uintptr_t, PaletteInfo*) {
  auto& job = *reinterpret_cast<SaveJob*>(convertParam1);
  if (!bitmap || !converted || !row || !bitmap->pixels || rowIndex < 0 ||
      rowIndex >= bitmap->height)
    return GIF_E_FORMAT;
  const uint8_t* source = bitmap->pixels + size_t(rowIndex) * size_t(bitmap->bytesPerLine);
  if (job.indexRows) {
    // The filter takes the row as one index per byte.
    if (job.remapped)
      for (int x = 0; x < bitmap->width; ++x) row[x] = job.remap[source[x]];
    else
      std::memcpy(row, source, size_t(bitmap->width));
    return 1;
  }
  if (job.remapped) {
    for (int x = 0; x < bitmap->width; ++x) job.scratch[x] = job.remap[source[x]];
    source = job.scratch.data();
  }
  packRow(source, converted->width, converted->bitsPerPixel, row);
  int packed = packedRowBytes(converted->width, converted->bitsPerPixel);
  if (converted->bytesPerLine > packed)
    std::memset(row + packed, 0, size_t(converted->bytesPerLine - packed));
  return 1;
}

int32_t saveEnd(BitmapRecord*, BitmapRecord** converted, uint32_t*, int32_t,
                PaletteInfo** paletteInfo) {
  // The converted bitmap and palette live in the job; nothing to free.
  if (converted) *converted = nullptr;
  if (paletteInfo) *paletteInfo = nullptr;
  return GIF_OK;
}

int colorDistance(const Rgb& a, const Rgb& b) {
  int dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
  return dr * dr + dg * dg + db * db;
}

// Fills `remap` (source index -> index below 2^depth) for an image that
// needs more than `depth` bits. Indices the depth cannot hold go to the
// nearest colour among the first 2^depth entries (the first opaque slot
// when they have no colour). The transparent index must end up on a slot that no opaque
// pixel uses, or that colour's pixels would turn transparent too: it
// keeps its own slot when that fits, else takes a slot no pixel uses, else
// the slot of the closest pair of colours is given up and its pixels go
// to the other colour of the pair.
void buildRemap(const Page& image, int depth, uint8_t remap[256]) {
  const int limit = 1 << depth;
  const int colors = int(image.palette.size());
  const Rgb black{};
  auto colourAt = [&](int i) -> const Rgb& {
    return i < colors ? image.palette[size_t(i)] : black;
  };
  for (int i = 0; i < 256; ++i) remap[i] = uint8_t(i);

  int slot = -1;  // the transparent slot below the limit, or none
  std::optional<int> transparent;
  if (image.transparentIndex) transparent = *image.transparentIndex & 0xFF;
  if (transparent && *transparent < limit) {
    slot = *transparent;
  } else if (transparent) {
    bool used[256] = {};
    for (uint8_t index : image.indices) used[index] = true;
    for (int k = 0; k < limit && slot < 0; ++k)
      if (!used[k]) slot = k;
    if (slot < 0) {
      int bestDistance = -1, keep = 0;
      for (int a = 0; a < limit; ++a)
        for (int b = a + 1; b < limit; ++b) {
          int d = colorDistance(colourAt(a), colourAt(b));
          if (bestDistance < 0 || d < bestDistance) bestDistance = d, slot = b, keep = a;
        }
      remap[slot] = uint8_t(keep);
    }
  }
  for (int i = limit; i < 256; ++i) {
    if (transparent && i == *transparent) {
      remap[i] = uint8_t(slot);
      continue;
    }
    int best = slot == 0 ? 1 : 0;
    if (i < colors) {
      int bestDistance = -1;
      for (int k = 0; k < std::min(limit, colors); ++k) {
        if (k == slot) continue;
        int d = colorDistance(image.palette[size_t(i)], image.palette[size_t(k)]);
        if (bestDistance < 0 || d < bestDistance) bestDistance = d, best = k;
      }
    }
    remap[i] = uint8_t(best);
  }
}

}  // namespace

int packedRowBytes(int width, int bitsPerPixel) {
  if (width <= 0) return 0;
  if (bitsPerPixel < 1 || bitsPerPixel > 8) bitsPerPixel = 8;
  return int((int64_t(width) * bitsPerPixel + 7) / 8);
}

namespace {

// Packs the row's whole groups of eight pixels, which make kBits bytes
// each, high byte first; returns the pixels packed.
template <int kBits>
int packGroups(const uint8_t* indices, int width, uint8_t* out) {
  constexpr unsigned kMask = (1u << kBits) - 1;
  int i = 0;
  for (; i + 8 <= width; i += 8, out += kBits) {
    uint64_t group = 0;
    for (int k = 0; k < 8; ++k) group = (group << kBits) | (indices[i + k] & kMask);
    for (int b = 0; b < kBits; ++b) out[b] = uint8_t(group >> (8 * (kBits - 1 - b)));
  }
  return i;
}

}  // namespace

void packRow(const uint8_t* indices, int width, int bitsPerPixel, uint8_t* out) {
  if (bitsPerPixel < 1 || bitsPerPixel >= 8) {
    std::memcpy(out, indices, size_t(std::max(width, 0)));
    return;
  }
  const unsigned mask = (1u << bitsPerPixel) - 1;
  int i = 0;
  switch (bitsPerPixel) {
    case 1:
      i = packGroups<1>(indices, width, out);
      break;
    case 2:
      i = packGroups<2>(indices, width, out);
      break;
    case 3:
      i = packGroups<3>(indices, width, out);
      break;
    case 4:
      i = packGroups<4>(indices, width, out);
      break;
    case 5:
      i = packGroups<5>(indices, width, out);
      break;
    case 6:
      i = packGroups<6>(indices, width, out);
      break;
    default:
      i = packGroups<7>(indices, width, out);
      break;
  }
  out += size_t(i / 8) * size_t(bitsPerPixel);
  // The rest: bits gather high first in `acc` and leave as whole bytes;
  // the last byte's bits past the last pixel are 0.
  uint32_t acc = 0;
  int bits = 0;
  for (; i < width; ++i) {
    acc = (acc << bitsPerPixel) | (indices[i] & mask);
    bits += bitsPerPixel;
    if (bits >= 8) {
      bits -= 8;
      *out++ = uint8_t(acc >> bits);
    }
  }
  if (bits > 0) *out = uint8_t(acc << (8 - bits));
}

void unpackRow(const uint8_t* packed, int width, int bitsPerPixel, uint8_t* indices) {
  if (bitsPerPixel < 1 || bitsPerPixel >= 8) {
    std::memcpy(indices, packed, size_t(std::max(width, 0)));
    return;
  }
  size_t bit = 0;
  for (int i = 0; i < width; ++i, bit += size_t(bitsPerPixel)) {
    unsigned value = 0;
    for (int b = 0; b < bitsPerPixel; ++b) {
      size_t at = bit + size_t(b);
      value = (value << 1) | ((packed[at >> 3] >> (7 - (at & 7))) & 1u);
    }
    indices[i] = uint8_t(value);
  }
}

int bitsForCount(int count) {
  int bits = 1;
  while (bits < 8 && (1 << bits) < count) ++bits;
  return bits;
}

int depthFor(const Page& image) {
  int needed = std::max(int(image.palette.size()), 1);
  // The depth the indices need is that of the highest bit any of them
  // has: the indices are ORed together, a word at a time.
  const uint8_t* p = image.indices.data();
  const size_t count = image.indices.size();
  uint64_t any = 0;
  size_t n = 0;
  for (; n + 8 <= count; n += 8) {
    uint64_t word;
    std::memcpy(&word, p + n, 8);
    any |= word;
  }
  for (; n < count; ++n) any |= p[n];
  uint32_t bitsSet = 0;
  for (int b = 0; b < 8; ++b) bitsSet |= uint32_t(any >> (8 * b)) & 0xFF;
  if (bitsSet) needed = std::max(needed, 1 << std::bit_width(bitsSet));
  if (image.transparentIndex) needed = std::max(needed, (*image.transparentIndex & 0xFF) + 1);
  return bitsForCount(needed);
}

// ---- save -----------------------------------------------------------

int32_t trySavePage(const std::filesystem::path& path, const Page& image,
                    const SaveOptions& saveOptions) try {
  return savePageKept(path, image, saveOptions, nullptr, nullptr);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

namespace {

// An image the file cannot state as it is would be written wrongly: sizes
// and positions are 16-bit fields, and every row must be there.
bool fileCanState(const Page& image) {
  return image.width >= 1 && image.height >= 1 && image.width <= 65535 && image.height <= 65535 &&
         image.indices.size() == size_t(image.width) * size_t(image.height) && image.left >= 0 &&
         image.top >= 0 && image.left <= 65535 && image.top <= 65535 && image.palette.size() <= 256;
}

// The depth the page is written at: the options', else, for a page added
// to a file, the file's depth (so that a page whose colours equal the
// global table shares it) or the page's own, `needed`, when it needs more
// (a local table rather than lost colours), else the page's own.
int depthToWrite(const std::filesystem::path& path, int needed, const SaveOptions& saveOptions,
                 bool adding, int* knownDepth) {
  int depth = saveOptions.bitsPerPixel;
  if (depth == 0 && adding) {
    const int existing = knownDepth && *knownDepth > 0 ? *knownDepth : fileDepth(path);
    if (knownDepth) *knownDepth = existing;
    depth = std::max(existing, needed);
  }
  return depth == 0 ? needed : depth;
}

// The file options fltSave reads for `saveOptions`.
void fillFileOptions(const SaveOptions& saveOptions, FileOptions& options) {
  options.pageNumber = saveOptions.pageNumber;
  if (saveOptions.interlace) options.flags |= GIF_OPT_INTERLACE;
  if (saveOptions.flexibleLzw) options.flags |= GIF_OPT_FLEXIBLE_LZW;
  if (saveOptions.smallCodeSize) options.flags |= GIF_OPT_SMALL_CODE_SIZE;
  if (saveOptions.barePage) options.flags |= GIF_OPT_BARE_PAGE;
  if (saveOptions.loop) {
    options.flags |= GIF_OPT_LOOP;
    options.loopCount = *saveOptions.loop;
  }
  if (saveOptions.globalPalette)
    options.flags |= GIF_OPT_GLOBAL_TABLE | GIF_OPT_PAGE_PALETTE;
  else if (!saveOptions.globalTable.empty()) {
    options.flags |= GIF_OPT_GLOBAL_TABLE;
    const size_t count = std::min<size_t>(saveOptions.globalTable.size(), 256);
    for (size_t i = 0; i < count; ++i) {
      const Rgb& c = saveOptions.globalTable[i];
      options.palette[i] = PaletteEntry{c.blue, c.green, c.red, 0};
    }
  }
  if (saveOptions.placement == Placement::Replace) options.flags |= GIF_OPT_REPLACE;
  if (saveOptions.placement == Placement::Insert) options.flags |= GIF_OPT_INSERT;
  if (saveOptions.background) {
    options.flags |= GIF_OPT_BACKGROUND;
    options.backgroundColor = KERN_COLOR_INDEX(*saveOptions.background);
  }
  options.screenWidth = saveOptions.screenWidth;
  options.screenHeight = saveOptions.screenHeight;
}

}  // namespace

namespace {

// savePageKept for a path already widened to `name`.
int32_t savePageNamed(const std::filesystem::path& path, const std::wstring& name,
                      const Page& image, const SaveOptions& saveOptions, FileContext* keptAppend,
                      int* knownDepth) {
  if (!fileCanState(image)) return GIF_E_FORMAT;

  const bool adding =
      saveOptions.append || saveOptions.placement != Placement::End || saveOptions.pageNumber > 1;
  const int needed = depthFor(image);
  const int depth = depthToWrite(path, needed, saveOptions, adding, knownDepth);
  if (depth < 1 || depth > 8) return GIF_E_BPP;

  // The indices the depth cannot hold are mapped to the colours it can.
  // The job and the file options live in this frame: a save of a small
  // page should not cost two allocations.
  static constexpr auto kIdentity = [] {
    std::array<uint8_t, 256> identity{};
    for (int i = 0; i < 256; ++i) identity[size_t(i)] = uint8_t(i);
    return identity;
  }();
  SaveJob jobRecord;
  SaveJob* const job = &jobRecord;
  job->image = &image;
  job->bitsPerPixel = depth;
  job->indexRows = true;
  std::memcpy(job->remap, kIdentity.data(), sizeof job->remap);
  if (depth < 8 && needed > depth) {
    buildRemap(image, depth, job->remap);
    job->remapped = true;
    job->scratch.resize(size_t(image.width));
  }

  BitmapRecord source{};
  source.width = image.width;
  source.height = image.height;
  source.bitsPerPixel = 8;
  source.bytesPerLine = image.width;
  source.rowOrder = KERN_ROWS_TOP_DOWN;
  source.pixels = const_cast<uint8_t*>(image.indices.data());

  FileOptions optionsRecord{};
  FileOptions* const options = &optionsRecord;
  fillFileOptions(saveOptions, *options);
  options->flags |= GIF_OPT_INDEX_ROWS;
  CommentRecord commentRecord{};
  if (saveOptions.comment) {
    commentRecord.data = reinterpret_cast<const uint8_t*>(saveOptions.comment->data());
    commentRecord.length = uint32_t(saveOptions.comment->size());
    if (!commentRecord.data) commentRecord.data = reinterpret_cast<const uint8_t*>("");
  }

  SaveRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &source;
  request.bitsPerPixel = depth;
  // Placement runs only without the append flag; adding is implied then.
  if (saveOptions.append && saveOptions.placement == Placement::End)
    request.flags |= GIF_SAVE_APPEND;
  request.convertParam1 = reinterpret_cast<uintptr_t>(job);
  request.comment = saveOptions.comment ? &commentRecord : nullptr;
  request.options = options;
  request.saveBegin = saveBegin;
  request.saveEnd = saveEnd;
  request.saveGetRow = saveGetRow;
  if (keptAppend) {
    options->flags |= GIF_OPT_KEEP_APPEND;
    request.context = keptAppend;
  }
  const int32_t status = fltSave(&request);
  // The file's depth stays what it was only when the page went into the
  // file at that depth; otherwise it is read again next time.
  if (knownDepth && (status != GIF_OK || !adding || depth != *knownDepth)) *knownDepth = 0;
  return status;
}

}  // namespace

int32_t savePageKept(const std::filesystem::path& path, const Page& image,
                     const SaveOptions& saveOptions, FileContext* keptAppend, int* knownDepth) try {
  std::wstring name;
  if (!widenPath(path, name)) return GIF_E_CREATE;
  return savePageNamed(path, name, image, saveOptions, keptAppend, knownDepth);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// ---- SaveContext --------------------------------------------------------

struct SaveContext::State {
  FileContext context{};  // the kept append: the filter's tables, the last file
  ~State() {
    if (context.filterData) fltFreeData(context.filterData, 0);
  }
};

SaveContext::SaveContext() = default;
SaveContext::~SaveContext() = default;
SaveContext::SaveContext(SaveContext&&) noexcept = default;
SaveContext& SaveContext::operator=(SaveContext&&) noexcept = default;

void SaveContext::release() { state_.reset(); }

int32_t trySavePage(const std::filesystem::path& path, const Page& image,
                    const SaveOptions& saveOptions, SaveContext& context) try {
  if (!context.state_) context.state_ = std::make_unique<SaveContext::State>();
  return savePageKept(path, image, saveOptions, &context.state_->context, nullptr);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// ---- Writer -------------------------------------------------------------

struct Writer::State {
  std::filesystem::path path;
  std::wstring name;  // the path as the filter takes it, or empty when it cannot be
  bool named = false;
  WriteOptions options;  // of the throwing level's add()
  int pagesWritten = 0;
  int depth = 0;          // the file's depth, once known
  FileContext context{};  // the kept append
  ~State() {
    if (context.filterData) fltFreeData(context.filterData, 0);
  }
};

Writer::Writer() = default;
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Writer::Writer(const std::filesystem::path& path, const WriteOptions& options) {
  check(tryOpen(path), path);
  state_->options = options;
}

int32_t Writer::tryOpen(const std::filesystem::path& path) try {
  close();
  state_ = std::make_unique<State>();
  state_->path = path;
  state_->named = widenPath(path, state_->name);
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t Writer::tryAppend(const Page& page, const SaveOptions& options) try {
  if (!state_) return GIF_E_NULLARG;
  SaveOptions effective = options;
  if (state_->pagesWritten > 0) effective.append = true;
  // A depth the options fix, or a placement, is the caller's: the file's
  // depth is learned again at the next append.
  int* depth = options.bitsPerPixel == 0 ? &state_->depth : nullptr;
  if (!depth) state_->depth = 0;
  if (!state_->named) return GIF_E_CREATE;
  int32_t status =
      savePageNamed(state_->path, state_->name, page, effective, &state_->context, depth);
  if (status == GIF_OK)
    ++state_->pagesWritten;
  else
    state_->depth = 0;
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

void Writer::close() { state_.reset(); }

int Writer::pagesWritten() const { return state_ ? state_->pagesWritten : 0; }

namespace {

// Refuses, before the filter is asked, a page the file cannot hold as it is.
void checkWritable(const Page& page, const std::filesystem::path& path) {
  if (page.palette.size() > 256) refuse(GIF_E_FORMAT, path, "a page has more than 256 colours");
  if (page.width < 1 || page.height < 1 || page.width > 65535 || page.height > 65535 ||
      page.indices.size() != size_t(page.width) * size_t(page.height))
    refuse(GIF_E_FORMAT, path,
           "a page of " + std::to_string(page.width) + "x" + std::to_string(page.height) +
               " with " + std::to_string(page.indices.size()) + " indices cannot be written");
  if (page.left < 0 || page.top < 0 || page.left > 65535 || page.top > 65535)
    refuse(GIF_E_FORMAT, path,
           "a page at " + std::to_string(page.left) + "," + std::to_string(page.top) +
               " lies outside what a GIF can state");
  if (page.transparentIndex && (*page.transparentIndex < 0 || *page.transparentIndex > 255))
    refuse(GIF_E_FORMAT, path,
           "transparent index " + std::to_string(*page.transparentIndex) + " is not below 256");
}

}  // namespace

Page writablePage(const Page& page, const std::filesystem::path& path) {
  checkWritable(page, path);
  Page out = page;
  out.delay = std::max(page.delay, 0);
  out.disposal = page.disposal & 7;
  return out;
}

void Writer::add(const Page& page, const std::optional<std::string>& comment) {
  if (!state_) refuse(GIF_E_NULLARG, {}, "Writer: moved from");
  const WriteOptions& o = state_->options;
  const Page writable = writablePage(page, state_->path);
  SaveOptions save;
  save.interlace = o.interlace;
  save.comment = comment;
  if (state_->pagesWritten == 0) {
    save.loop = o.loop;
    if (o.comment) save.comment = o.comment;
    save.background = o.background;
    save.screenWidth = o.screenWidth;
    save.screenHeight = o.screenHeight;
    if (save.screenWidth == 0 && save.screenHeight == 0) {
      save.screenWidth = page.left + page.width;
      save.screenHeight = page.top + page.height;
    }
    if (save.screenWidth > 65535 || save.screenHeight > 65535)
      refuse(GIF_E_FORMAT, state_->path,
             "a screen of " + std::to_string(save.screenWidth) + "x" +
                 std::to_string(save.screenHeight) + " is too large");
  }
  check(tryAppend(writable, save), state_->path, pageText(state_->pagesWritten + 1));
}

void writeAnimation(const std::filesystem::path& path, std::span<const Page> pages,
                    const WriteOptions& options) {
  if (pages.empty()) refuse(GIF_E_FORMAT, path, "no pages to write");
  WriteOptions effective = options;
  if (effective.screenWidth == 0 && effective.screenHeight == 0) {
    for (const Page& page : pages) {
      effective.screenWidth = std::max(effective.screenWidth, page.left + page.width);
      effective.screenHeight = std::max(effective.screenHeight, page.top + page.height);
    }
  }
  Writer writer(path, effective);
  for (const Page& page : pages) writer.add(page);
}

}  // namespace pellgif