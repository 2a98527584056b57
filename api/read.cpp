// Describing and reading: every page of a file described through one
// FileContext, a page loaded into 8-bit indices through the row callback,
// the page session the readers stand on, comments. File-format work is
// the filter's; this file only builds the records the filter reads and
// reads back what it writes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "inner.h"

namespace pellgif {
namespace {

// Room for a block map at first: the blocks of most files.
constexpr size_t kFirstMapBlocks = 1024;
// The most room a description gives the map before it knows the count.
constexpr uintmax_t kMostMapBlocks = uintmax_t(1) << 20;

// Room for every block of a file of `path`'s size: no block is shorter
// than 3 bytes but the trailer, and the header takes 13. Uninitialised:
// only the entries the filter writes are touched.
struct MapRoom {
  std::unique_ptr<GifBlock[]> blocks;
  size_t capacity = 0;
  explicit MapRoom(const std::filesystem::path& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    capacity = error ? kFirstMapBlocks : size_t(std::min(size / 3 + 2, kMostMapBlocks));
    blocks.reset(new GifBlock[capacity]);
  }
};

// Closes a kernel file handle on every path.
class KernFile {
 public:
  explicit KernFile(int32_t file) : file_(file) {}
  KernFile(const KernFile&) = delete;
  KernFile& operator=(const KernFile&) = delete;
  ~KernFile() { close(); }
  void close() {
    if (file_ != -1) kernCloseFile(file_);
    file_ = -1;
  }
  int32_t get() const { return file_; }

 private:
  int32_t file_;
};

// Releases the GifFileState a FileContext still holds when it goes out of
// scope, as the host must after fltInfo without fltLoad or after a text
// page.
class ContextGuard {
 public:
  explicit ContextGuard(FileContext& context) : context_(context) {}
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard() { release(); }
  void release() {
    if (context_.filterData) fltFreeData(context_.filterData, 0);
    context_.filterData = nullptr;
  }

 private:
  FileContext& context_;
};

// The compression name is a zero-terminated wide string of at most 20
// characters; anything past the terminator is ignored.
std::string narrowCompression(const wchar_t* text) {
  std::string result;
  for (int i = 0; i < GIF_COMPRESSION_CHARS && text[i] != 0; ++i)
    result += (text[i] > 0 && text[i] < 0x80) ? char(text[i]) : '?';
  return result;
}

std::vector<Rgb> toRgb(const PaletteEntry* palette, int count) {
  std::vector<Rgb> result;
  result.reserve(size_t(std::max(count, 0)));
  for (int i = 0; i < count; ++i)
    result.push_back({palette[i].red, palette[i].green, palette[i].blue});
  return result;
}

// The page as fltInfo described it.
PageInfo pageFromInfo(const FileInfoRecord& info) {
  PageInfo page;
  page.page = info.pageNumber;
  page.width = info.width;
  page.height = info.height;
  page.bitsPerPixel = info.bitsPerPixel;
  page.compression = narrowCompression(info.compression);
  page.interlaced = (info.flags & GIF_INFO_INTERLACED) != 0;
  page.text = page.compression == "NonInterlaced";
  page.totalPages = info.totalPages;
  return page;
}

// The file's fields as fltInfo describes them with its first page.
void takeFileFields(const FileInfoRecord& info, FileInfo& out) {
  out.screenWidth = info.screenWidth;
  out.screenHeight = info.screenHeight;
  if (info.flags & GIF_INFO_LOOP) out.loopCount = info.loopCount;
  out.hasGlobalPalette = (info.flags & GIF_INFO_GLOBAL_PALETTE) == GIF_INFO_GLOBAL_PALETTE;
  if (out.hasGlobalPalette) {
    out.globalPalette = toRgb(info.palette, 256);
    out.backgroundIndex = int(info.backgroundColor & 0xFF);
  }
}

// A bitmap record for a page of `width` x `height` at `bitsPerPixel`,
// rows top-down; the load writes the page's properties into it.
BitmapRecord bitmapFor(int width, int height, int bitsPerPixel) {
  BitmapRecord bitmap{};
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bitsPerPixel = bitsPerPixel;
  bitmap.bytesPerLine = kernBytesPerLine(width, 1, width, bitsPerPixel);
  bitmap.rowOrder = KERN_ROWS_TOP_DOWN;
  return bitmap;
}

std::optional<int> transparentOf(const BitmapRecord& bitmap) {
  if (!(bitmap.flags & KERN_BITMAP_TRANSPARENT)) return std::nullopt;
  return int(bitmap.transparentColor & 0xFF);
}

// Copies into `out` the page's properties that the load wrote into
// `bitmap`: its palette (at most 256 colours) unless `withPalette` is
// false, position, delay, disposal, transparency and user-input flag.
void takePageFields(const BitmapRecord& bitmap, Page& out, bool withPalette = true) {
  if (withPalette) out.palette = toRgb(bitmap.palette, std::clamp(bitmap.colorCount, 0, 256));
  out.left = bitmap.left;
  out.top = bitmap.top;
  out.delay = bitmap.delay;
  out.disposal = bitmap.disposal;
  out.transparentIndex = transparentOf(bitmap);
  out.userInput = (bitmap.flags & KERN_BITMAP_USER_INPUT) != 0;
}

// Stops the load at the first row it is handed: describing needs only the
// bitmap fields the load sets before its first row.
int32_t stopAtFirstRow(FileInfoRecord*, BitmapRecord*, uint8_t*, int32_t, int32_t, int32_t,
                       uintptr_t) {
  return 0;
}

struct RowSink {
  Page* image;
  const RowHook* hook;
  int bitsPerPixel;
  int bytesPerLine;
};

int32_t collectRow(FileInfoRecord*, BitmapRecord* bitmap, uint8_t* row, int32_t rowFlags,
                   int32_t rowIndex, int32_t rowCount, uintptr_t userData) {
  auto& sink = *reinterpret_cast<RowSink*>(userData);
  if (sink.hook && *sink.hook) {
    // No exception may cross the filter's C frames.
    try {
      int32_t result =
          (*sink.hook)(RowEvent{rowIndex, rowFlags, rowCount, row, sink.bytesPerLine, bitmap});
      if (result != 1) return result;
    } catch (const std::bad_alloc&) {
      return GIF_E_NOMEM;
    } catch (...) {
      return GIF_E_FORMAT;
    }
  }
  Page& image = *sink.image;
  // Rows outside the bitmap have no place to go; they are dropped.
  if (row && !image.indices.empty() && rowIndex >= 0 && rowIndex < image.height && image.width > 0)
    unpackRow(row, image.width, sink.bitsPerPixel,
              image.indices.data() + size_t(rowIndex) * size_t(image.width));
  return 1;
}

}  // namespace

// ---- helpers ------------------------------------------------------

bool widenPath(const std::filesystem::path& path, std::wstring& out) {
  const std::string& bytes = path.native();
  // An ASCII name (the common case) widens in one pass.
  size_t ascii = 0;
  while (ascii < bytes.size() && uint8_t(bytes[ascii]) < 0x80 && bytes[ascii] != 0) ++ascii;
  out.resize(ascii);
  for (size_t i = 0; i < ascii; ++i) out[i] = wchar_t(bytes[i]);
  for (size_t i = ascii; i < bytes.size();) {
    uint8_t lead = uint8_t(bytes[i]);
    uint32_t code;
    int extra;
    if (lead < 0x80) {
      code = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code = lead & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + size_t(extra) >= bytes.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t next = uint8_t(bytes[i + size_t(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF) || code == 0)
      return false;
    out += wchar_t(code);
    i += size_t(extra) + 1;
  }
  return !out.empty();
}

int fileDepth(const std::filesystem::path& path) {
  std::wstring name;
  if (!widenPath(path, name)) return 0;
  KernFile file(kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ));
  if (file.get() == -1) return 0;
  uint8_t header[13];
  if (kernRead(file.get(), header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) return 0;
  return (header[10] & 7) + 1;
}

// ---- comment and delete -------------------------------------------

namespace {

int32_t commentWide(const std::wstring& name, int page, std::optional<std::string>& out) {
  out.reset();
  FileOptions options{};
  options.pageNumber = page;
  CommentRequest request{};
  request.fileName = name.c_str();
  request.commentKind = GIF_COMMENT_KIND;
  request.options = &options;
  int32_t length = fltComment(&request);
  if (length <= 0) return length < 0 ? length : GIF_OK;
  std::string text;
  try {
    text.resize(size_t(length));
  } catch (const std::bad_alloc&) {
    return GIF_E_NOMEM;
  }
  request.buffer = reinterpret_cast<uint8_t*>(text.data());
  request.bufferSize = uint32_t(text.size());
  int32_t again = fltComment(&request);
  if (again < 0) return again;
  // The file may have changed between the two calls; keep what was copied.
  text.resize(std::min(text.size(), size_t(again)));
  if (!text.empty()) out = std::move(text);
  return GIF_OK;
}

}  // namespace

// Each entry point below is a function-try-block: a std::bad_alloc from
// the library's own buffers and strings becomes GIF_E_NOMEM, and the guards
// give back the kernel's files and the filter's state on the way out.
int32_t tryComment(const std::filesystem::path& path, int page,
                   std::optional<std::string>& out) try {
  std::wstring name;
  out.reset();
  if (!widenPath(path, name)) return GIF_E_OPEN;
  return commentWide(name, page, out);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t tryMapBlocks(const std::filesystem::path& path, std::vector<GifBlock>& out,
                     bool tolerant) try {
  out.clear();
  std::wstring name;
  if (!widenPath(path, name)) return GIF_E_OPEN;
  KernFile file(kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ));
  if (file.get() == -1) return GIF_E_OPEN;
  auto info = std::make_unique<FileInfoRecord>();
  std::vector<GifBlock> blocks(kFirstMapBlocks);
  // The second pass has room for every block the first one counted.
  for (int pass = 0; pass < 2; ++pass) {
    FileContext context{};
    ContextGuard guard(context);
    context.flags = GIF_CONTEXT_COUNT_PAGES | GIF_CONTEXT_BLOCK_MAP | GIF_CONTEXT_EMPTY_STREAM;
    context.pageNumber = 1;
    context.blocks = blocks.data();
    context.blockCapacity = int32_t(blocks.size());
    FileOptions options{};
    options.pageNumber = 1;
    if (tolerant) options.flags |= GIF_OPT_TOLERANT;
    InfoRequest request{file.get(), info.get(), &context, &options};
    const int32_t status = fltInfo(&request);
    if (status != GIF_OK) return status;
    const size_t count = size_t(std::max(context.blockCount, 0));
    if (count <= blocks.size()) {
      blocks.resize(count);
      out = std::move(blocks);
      return GIF_OK;
    }
    blocks.assign(count, GifBlock{});
  }
  return GIF_E_FORMAT;  // the file grew between the two passes
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

bool hasClosingComment(const std::vector<GifBlock>& blocks) {
  if (blocks.empty() || blocks.back().kind != GIF_BLOCK_TRAILER) return false;
  for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
    if (b->kind == GIF_BLOCK_IMAGE || b->kind == GIF_BLOCK_TEXT) return false;
    if (b->kind == GIF_BLOCK_COMMENT) {
      // A stream without pages has nothing for a comment to close.
      return std::any_of(blocks.begin(), blocks.end(), [](const GifBlock& p) {
        return p.kind == GIF_BLOCK_IMAGE || p.kind == GIF_BLOCK_TEXT;
      });
    }
  }
  return false;
}

int32_t tryClosingComment(const std::filesystem::path& path, std::optional<std::string>& out) try {
  out.reset();
  std::vector<GifBlock> blocks;
  int32_t status = tryMapBlocks(path, blocks);
  if (status != GIF_OK || !hasClosingComment(blocks)) return status;
  std::wstring name;
  if (!widenPath(path, name)) return GIF_E_OPEN;
  // Past the last page the filter gives the file's last comment.
  return commentWide(name, INT32_MAX, out);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t tryDeleteImage(const std::filesystem::path& path, int page) try {
  std::wstring name;
  if (!widenPath(path, name)) return GIF_E_CREATE;
  DeletePageRequest request{name.c_str(), page};
  return fltDeletePage(&request);
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// ---- page session --------------------------------------------------

struct PageSession::State {
  std::wstring name;
  int32_t file = -1;  // the library's handle for fltInfo
  FileContext context{};
  FileOptions options{};
  FileInfoRecord last{};  // describes the page the filter's state stands at
  FileInfoRecord info{};  // the record being written
  int32_t stop = 0;       // context.stopPosition after the last call
  ~State() {
    if (context.filterData) fltFreeData(context.filterData, 0);
    if (file != -1) kernCloseFile(file);
  }
};

PageSession::PageSession() = default;
PageSession::~PageSession() = default;

int32_t PageSession::open(const std::filesystem::path& path, bool tolerant, bool countPages) try {
  close();
  auto state = std::make_unique<State>();
  if (!widenPath(path, state->name)) return GIF_E_OPEN;
  state->file = kernOpenFile(state->name.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
  if (state->file == -1) return GIF_E_OPEN;
  // Where a read of a damaged file stopped is asked for too.
  state->context.flags = GIF_CONTEXT_KEEP_STATE | GIF_CONTEXT_STOP_POSITION |
                         (countPages ? GIF_CONTEXT_COUNT_PAGES : 0u);
  if (tolerant) state->options.flags |= GIF_OPT_TOLERANT;
  state_ = std::move(state);
  return GIF_OK;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t PageSession::handle() const { return state_ ? state_->file : -1; }

void PageSession::mapBlocks(GifBlock* blocks, size_t capacity) {
  if (!state_) return;
  State& s = *state_;
  s.context.flags |= GIF_CONTEXT_BLOCK_MAP | GIF_CONTEXT_EMPTY_STREAM;
  s.context.blocks = blocks;
  s.context.blockCapacity = blocks ? int32_t(std::min<size_t>(capacity, INT32_MAX)) : 0;
  s.context.blockCount = 0;
}

int PageSession::blockCount() const { return state_ ? state_->context.blockCount : 0; }

int32_t PageSession::stopPosition() const { return state_ ? state_->stop : 0; }

const std::wstring& PageSession::name() const {
  static const std::wstring none;
  return state_ ? state_->name : none;
}

void PageSession::close() { state_.reset(); }

int32_t PageSession::describe(int page, FileInfoRecord& info) try {
  if (!state_) return GIF_E_NULLARG;
  State& s = *state_;
  info = FileInfoRecord{};
  s.options.pageNumber = page;
  s.context.pageNumber = page;
  s.context.lastInfo = s.context.filterData ? &s.last : nullptr;
  InfoRequest request{s.file, &info, &s.context, &s.options};
  s.context.stopPosition = 0;
  const int32_t status = fltInfo(&request);
  s.stop = s.context.stopPosition;
  // The pages are counted once, by the first description, and the blocks
  // are mapped with them.
  s.context.flags &= ~(GIF_CONTEXT_COUNT_PAGES | GIF_CONTEXT_BLOCK_MAP);
  s.context.blocks = nullptr;
  s.context.blockCapacity = 0;
  if (status == GIF_OK && s.context.filterData) s.last = info;
  s.context.lastInfo = s.context.filterData ? &s.last : nullptr;
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

int32_t PageSession::load(int page, Page& out, const LoadOptions& loadOptions, const RowHook& hook,
                          bool firstRowOnly) try {
  // The page's buffer of indices is reused when it is large enough.
  std::vector<uint8_t> indices = std::move(out.indices);
  indices.clear();
  out = Page{};
  out.indices = std::move(indices);
  if (!state_) return GIF_E_NULLARG;
  if (loadOptions.bitsPerPixel < 1 || loadOptions.bitsPerPixel > 8) return GIF_E_BPP;
  if (page < 1) page = 1;
  State& s = *state_;
  const uint32_t savedFlags = s.options.flags;
  if (loadOptions.tolerant) s.options.flags |= GIF_OPT_TOLERANT;
  struct Restore {
    State& s;
    uint32_t flags;
    ~Restore() { s.options.flags = flags; }
  } restore{s, savedFlags};
  // A state that stands at the page, as described last, needs no
  // description again.
  FileInfoRecord* info = &s.last;
  int32_t status = GIF_OK;
  if (!s.context.filterData || s.last.pageNumber != page || s.last.format != GIF_FORMAT_CODE) {
    info = &s.info;
    status = describe(page, s.info);
    if (status != GIF_OK) return status;
    if (s.info.format != GIF_FORMAT_CODE) return GIF_E_FORMAT;  // tolerated, nothing described
    if (s.info.pageNumber != page) return GIF_E_NOPAGE;
  }

  out.width = info->width;
  out.height = info->height;
  if (!firstRowOnly &&
      !withinBudget(uint32_t(out.width), uint32_t(out.height), loadOptions.maxPixels))
    return kErrorTooLarge;
  if (!firstRowOnly && loadOptions.collectRows) {
    try {
      out.indices.assign(size_t(out.width) * size_t(out.height), 0);
    } catch (const std::bad_alloc&) {
      out = Page{};
      return GIF_E_NOMEM;
    }
  } else {
    out.indices = {};
  }
  BitmapRecord bitmap = bitmapFor(out.width, out.height, loadOptions.bitsPerPixel);
  RowSink sink{&out, &hook, loadOptions.bitsPerPixel, bitmap.bytesPerLine};
  LoadRequest load{s.name.c_str(),
                   &bitmap,
                   firstRowOnly ? stopAtFirstRow : collectRow,
                   reinterpret_cast<uintptr_t>(&sink),
                   (loadOptions.anyRowOrder || firstRowOnly) ? 1 : 0,
                   info,
                   &s.context,
                   &s.options};
  s.context.stopPosition = 0;
  status = fltLoad(&load);
  s.stop = s.context.stopPosition;
  // The state kept by the load stands at this page.
  if (s.context.filterData && info != &s.last) s.last = *info;
  s.context.lastInfo = s.context.filterData ? &s.last : nullptr;

  // A description needs the page's fields, not its colours.
  takePageFields(bitmap, out, !firstRowOnly);
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// ---- describe -----------------------------------------------------

namespace {

// The page count walk stops at this page.
constexpr int kFilterPageLimit = 32767;

bool isDamage(int32_t status) {
  return status == GIF_E_READ || status == GIF_E_FORMAT || status == GIF_E_LZW;
}

// The walk of describe, with the pages counted first when `count`.
int32_t describePages(const std::filesystem::path& path, FileInfo& out,
                      const DescribeOptions& describeOptions, bool count) {
  out = FileInfo{};
  PageSession session;
  int32_t status = session.open(path, describeOptions.tolerant, count);
  if (status != GIF_OK) return status;
  // The page count maps the blocks as well, into room for every block of
  // a file of this size; a file that grew meanwhile is mapped again whole
  // when its comments are read.
  MapRoom room(path);
  std::vector<GifBlock> blocks;
  bool mapCut = false;
  session.mapBlocks(room.blocks.get(), room.capacity);
  auto info = std::make_unique<FileInfoRecord>();
  int total = 0;
  std::vector<int32_t> commentAt;  // each page's comment position, as fltInfo reports it
  auto damaged = [&](int page, int32_t failure, int32_t offset) {
    for (PageInfo& described : out.pages) described.totalPages = out.pageCount();
    out.damage = Damage{page, failure, offset};
    return failure;
  };

  // Ends at the counted total, or when the walker describes an earlier page
  // than the one asked for (it describes the last page for one beyond).
  // A count that reached the filter's limit goes on past it.
  for (int page = 1;; ++page) {
    status = session.describe(page, *info);
    if (status != GIF_OK) {
      const int32_t offset = session.stopPosition();
      if (page > 1 && isDamage(status)) {
        // The walk failed past the page before: in that page's own data
        // when it does not load whole, else in the blocks after it.
        Page whole;
        LoadOptions load;
        load.collectRows = false;
        load.maxPixels = 0;
        const int32_t loaded = session.load(page - 1, whole, load, RowHook{});
        if (loaded != GIF_OK && isDamage(loaded))
          return damaged(page - 1, loaded, session.stopPosition());
      }
      // A file that does not even begin as a GIF is not a damaged one.
      if (page == 1 && fileDepth(path) == 0) return status;
      return damaged(page, status, offset);
    }
    if (page == 1) {
      const size_t mapped = size_t(std::max(session.blockCount(), 0));
      mapCut = mapped > room.capacity;
      if (!mapCut) blocks.assign(room.blocks.get(), room.blocks.get() + mapped);
      room.blocks.reset();  // the pages need the memory more
      // A stream without pages is described as one page 0: a file of no
      // pages with its screen.
      if (info->format == GIF_FORMAT_CODE && info->pageNumber == 0) {
        takeFileFields(*info, out);
        return GIF_OK;
      }
    }
    // A tolerated failure describes nothing.
    if (info->format != GIF_FORMAT_CODE || info->pageNumber != page) break;
    if (page == 1) {
      total = info->totalPages;
      // The records of every page counted, in one allocation each.
      const size_t expected = size_t(std::clamp(total, 1, kFilterPageLimit));
      out.pages.reserve(expected);
      commentAt.reserve(expected);
      takeFileFields(*info, out);
    }
    PageInfo described = pageFromInfo(*info);
    described.totalPages = total;
    commentAt.push_back(info->commentPosition);

    if (describeOptions.withLoadFields) {
      // The load runs from the state the description left, to its first row.
      Page fields;
      status = session.load(page, fields, LoadOptions{}, RowHook{}, true);
      // 0 is the callback's own stop.
      if (status != 0 && status != GIF_OK) {
        out.pages.push_back(std::move(described));
        return damaged(page, status, session.stopPosition());
      }
      described.loadFields = true;
      described.left = fields.left;
      described.top = fields.top;
      described.delay = fields.delay;
      described.disposal = fields.disposal;
      described.transparentIndex = fields.transparentIndex;
      described.userInput = fields.userInput;
    }
    out.pages.push_back(std::move(described));
    if (total > 0 && total < kFilterPageLimit && page >= total) break;
  }
  out.pageCountCapped = out.pageCount() > kFilterPageLimit;
  for (PageInfo& page : out.pages) page.totalPages = out.pageCount();

  if (describeOptions.withComments) {
    // Each comment is read once, at the position the walk reported for
    // it, through one open file: no read walks the file from its start.
    for (size_t i = 0; i < out.pages.size();) {
      PageComments comments;
      status = tryCommentsAt(path, std::span(commentAt).subspan(i), comments);
      for (size_t k = 0; k < comments.pageText.size(); ++k)
        if (const std::string* text = comments.of(int(k + 1))) out.pages[i + k].comment = *text;
      i += comments.pageText.size();
      if (status == GIF_OK) break;
      if (!describeOptions.tolerant) {
        // A description that stops at the failing page.
        out.pages.resize(i + 1);
        return damaged(out.pages[i].page, status, 0);
      }
      ++i;  // the failing page has no comment
    }
  }
  if (out.pages.empty()) return GIF_E_FORMAT;
  if (describeOptions.withComments) {
    // The map was cut short by its room: the file is mapped again whole.
    status = mapCut ? tryMapBlocks(path, blocks) : GIF_OK;
    if (status == GIF_OK && hasClosingComment(blocks)) {
      // The last comment of the map is the closing one.
      const auto last = std::find_if(blocks.rbegin(), blocks.rend(),
                                     [](const GifBlock& b) { return b.kind == GIF_BLOCK_COMMENT; });
      const int32_t at = last->first + 2;  // after 0x21 0xFE
      PageComments closing;
      status = tryCommentsAt(path, std::span(&at, 1), closing);
      if (const std::string* text = closing.of(1)) out.closingComment = *text;
    }
    if (status < 0 && !describeOptions.tolerant) return status;
  }
  return GIF_OK;
}

}  // namespace

int32_t tryDescribe(const std::filesystem::path& path, FileInfo& out,
                    const DescribeOptions& describeOptions) try {
  int32_t status = describePages(path, out, describeOptions, true);
  // The count walks to the end of the file, so damage anywhere fails the
  // first page: the pages before the damage are described one by one.
  if (status != GIF_OK && isDamage(status) && out.pages.empty()) {
    FileInfo walked;
    const int32_t again = describePages(path, walked, describeOptions, false);
    if (again == GIF_OK || !walked.pages.empty()) {
      out = std::move(walked);
      status = again;
    }
  }
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// ---- load -----------------------------------------------------------

int32_t tryReadPage(const std::filesystem::path& path, int page, Page& out,
                    const LoadOptions& loadOptions, const RowHook& hook) try {
  out = Page{};
  if (loadOptions.bitsPerPixel < 1 || loadOptions.bitsPerPixel > 8) return GIF_E_BPP;
  if (page < 1) page = 1;
  std::wstring name;
  if (!widenPath(path, name)) return GIF_E_OPEN;
  KernFile file(kernOpenFile(name.c_str(), KERN_OPEN_READ, KERN_PERM_READ));
  if (file.get() == -1) return GIF_E_OPEN;

  FileContext context{};
  context.pageNumber = page;
  ContextGuard contextGuard(context);
  FileOptions options{};
  options.pageNumber = page;
  if (loadOptions.tolerant) options.flags |= GIF_OPT_TOLERANT;
  auto info = std::make_unique<FileInfoRecord>();
  InfoRequest request{file.get(), info.get(), &context, &options};
  int32_t status = fltInfo(&request);
  file.close();
  if (status != GIF_OK) return status;
  if (info->format != GIF_FORMAT_CODE) return GIF_E_FORMAT;  // tolerated, nothing described
  if (info->pageNumber != page) return GIF_E_NOPAGE;
  context.lastInfo = info.get();

  out.width = info->width;
  out.height = info->height;
  if (!withinBudget(uint32_t(out.width), uint32_t(out.height), loadOptions.maxPixels))
    return kErrorTooLarge;
  try {
    if (loadOptions.collectRows) out.indices.assign(size_t(out.width) * size_t(out.height), 0);
  } catch (const std::bad_alloc&) {
    out = Page{};
    return GIF_E_NOMEM;
  }
  BitmapRecord bitmap = bitmapFor(out.width, out.height, loadOptions.bitsPerPixel);
  RowSink sink{&out, &hook, loadOptions.bitsPerPixel, bitmap.bytesPerLine};
  LoadRequest load{name.c_str(),
                   &bitmap,
                   collectRow,
                   reinterpret_cast<uintptr_t>(&sink),
                   loadOptions.anyRowOrder ? 1 : 0,
                   info.get(),
                   &context,
                   &options};
  status = fltLoad(&load);
  contextGuard.release();

  takePageFields(bitmap, out);
  return status;
} catch (const std::bad_alloc&) {
  return GIF_E_NOMEM;
}

// ---- the throwing level ------------------------------------------------

FileInfo describe(const std::filesystem::path& path, const ReadOptions& options) {
  FileInfo out;
  DescribeOptions describeOptions;
  describeOptions.tolerant = options.tolerant;
  check(tryDescribe(path, out, describeOptions), path);
  return out;
}

Page readPage(const std::filesystem::path& path, int page, const ReadOptions& options) {
  Page out;
  LoadOptions load;
  load.tolerant = options.tolerant;
  load.maxPixels = options.maxPixels;
  check(tryReadPage(path, std::max(page, 1), out, load), path, pageText(page));
  return out;
}

std::optional<std::string> comment(const std::filesystem::path& path, int number) {
  std::optional<std::string> out;
  check(tryComment(path, number, out), path, pageText(number));
  return out;
}

}  // namespace pellgif
